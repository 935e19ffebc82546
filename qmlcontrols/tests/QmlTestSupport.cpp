/*
 * Builds a view for one QML text and supplies the test program's main. QmlScene compiles the text,
 * shows the root object and waits for the window, so a test can send events straight after
 * checking ready().
 */
#include "QmlTestSupport.h"

#include "LsanSuppressions.h"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>
#include <gtest/gtest.h>

void addPluginImportPath(QQmlEngine* engine)
{
    engine->addImportPath(QStringLiteral(NR_QML_IMPORT_DIR));
}

QmlScene::QmlScene(const QByteArray& qml, QSize size)
    : m_view(new QQuickView)
{
    // The path must be known before the component compiles, or the module import in the scene does
    // not resolve.
    addPluginImportPath(m_view->engine());
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->resize(size);
    auto* component = new QQmlComponent(m_view->engine(), m_view.get());
    component->setData(qml, QUrl(QStringLiteral("file:///scene.qml")));
    m_componentErrors = component->errorString();
    QObject* object = component->create();
    // Without content the view has no root object, so ready() stays false and errors() tells why.
    if (!object) {
        m_componentErrors += component->errorString();
        return;
    }
    m_view->setContent(component->url(), component, object);
    m_view->show();
    (void)QTest::qWaitForWindowExposed(m_view.get());
}

QString QmlScene::errors() const
{
    QStringList texts(m_componentErrors);
    for (const QQmlError& e : m_view->errors())
        texts << e.toString();
    return texts.join(QLatin1Char('\n'));
}

int main(int argc, char** argv)
{
    // QtTest's mouse helpers expect a widgets application.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    keepGraphicsDriversLoaded();
    return result;
}
