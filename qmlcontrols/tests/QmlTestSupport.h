#pragma once

#include <QByteArray>
#include <QQuickItem>
#include <QQuickView>
#include <memory>

// A window that shows one QML scene loaded through the plug-in from the build
// folder. Items are found by objectName.
class QmlScene
{
public:
    explicit QmlScene(const QByteArray& qml, QSize size = QSize(400, 300));

    bool ready() const { return m_view->status() == QQuickView::Ready && m_view->rootObject(); }
    QString errors() const;
    QQuickView* view() const { return m_view.get(); }
    QQuickItem* root() const { return m_view->rootObject(); }
    template <typename T = QQuickItem>
    T* find(const char* objectName) const
    {
        if (root() && root()->objectName() == QLatin1String(objectName))
            return qobject_cast<T*>(root());
        return root() ? root()->findChild<T*>(QLatin1String(objectName)) : nullptr;
    }

private:
    std::unique_ptr<QQuickView> m_view;
    QString m_componentErrors;
};

// Adds the build folder's module folder to an engine's import paths.
void addPluginImportPath(class QQmlEngine* engine);
