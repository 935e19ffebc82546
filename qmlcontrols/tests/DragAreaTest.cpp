/*
 * Drives the drag area and its handler through a real QML scene with simulated mouse input, and
 * checks when a drag starts, what it carries and how its image looks. Since a platform drag blocks
 * in its own event loop, tests that let one run first create a DragCanceller, whose timer still
 * fires inside that loop, notes the drag's contents and ends it with Escape. Signal spies and the
 * child's release counter then show the outcome.
 */
#include "DragArea.h"
#include "DragHandler.h"
#include "QmlTestSupport.h"

#include <QDrag>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// The geometry matters to the tests: (100, 100) lies on the area alone, while (210, 110) lies on
// the child too. The picture sits below the area, and its fractional size shows how the image size
// is rounded.
const QByteArray scene = R"(
import QtQuick 2.4
import NrQmlControls 1.0 as Nr
Item {
    width: 400; height: 300
    Nr.DragArea {
        objectName: "area"; x: 0; y: 0; width: 300; height: 200
        mimeTypes: ["text/plain", "application/x-nr-preset"]
        mimeData: ["Grüße", "preset 7"]
        dragHandler: Nr.DragHandler {
            objectName: "handler"
            delegate: picture
            function beforeDragStarted() { return ["file:///tmp/Bass%20Tone.qnf"] }
        }
        MouseArea {
            objectName: "child"; x: 200; y: 100; width: 80; height: 80
            property int releases: 0
            onReleased: releases++
        }
    }
    // Top half red, bottom half blue: shows whether the drag image is upright.
    Column {
        id: picture
        x: 0; y: 220; width: 100.7; height: 40.2
        Rectangle { width: parent.width; height: parent.height / 2; color: "red" }
        Rectangle { width: parent.width; height: parent.height / 2; color: "blue" }
    }
}
)";

// The platform drag runs a loop of its own until the pointer is released;
// tests end every drag with Escape and note what it carried.
class DragCanceller : public QObject
{
public:
    // The window and handler are not owned and must outlive this object, so tests declare it after
    // the scene.
    DragCanceller(QQuickWindow* window, DragHandler* handler)
        : m_window(window), m_handler(handler)
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
        m_timer.start();
    }
    QList<QUrl> urls;
    QStringList formats;
    QByteArray plainText;
    int drags = 0;

private:
    void tick()
    {
        // The handler creates its QDrag as its own child, which is how the running drag is found
        // here.
        auto* drag = m_handler->findChild<QDrag*>();
        // A finished drag is deleted later and may still be found for a while; the list of seen
        // drags keeps it from being counted twice.
        if (!drag || !drag->mimeData() || m_seen.contains(drag))
            return;
        m_seen.append(drag);
        ++drags;
        // The contents are copied before Escape is sent, because ending the drag leads to its
        // deletion.
        urls = drag->mimeData()->urls();
        formats = drag->mimeData()->formats();
        plainText = drag->mimeData()->data(QStringLiteral("text/plain"));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
        QGuiApplication::sendEvent(m_window, &press);
        QGuiApplication::sendEvent(m_window, &release);
    }
    QQuickWindow* m_window;
    DragHandler* m_handler;
    QTimer m_timer;
    // Guarded pointers turn null on deletion, so a new drag that reuses an old address is not
    // taken for one already seen.
    QList<QPointer<QDrag>> m_seen;
};

bool waitForDragEnd(DragHandler* handler, QSignalSpy& finished)
{
    // The count is checked first because wait() reports only new emissions. The last condition
    // covers a drag that ended before the spy was made.
    return finished.count() > 0 || finished.wait(3000) || !handler->isDragging();
}

} // namespace

TEST(DragAreaTest, DragStartsAtTheSystemStartDistance)
{
    const int d = QGuiApplication::styleHints()->startDragDistance();
    // With a distance of 1, the "one short" case would not move at all.
    ASSERT_GT(d, 1);
    struct Case
    {
        const char* name;
        QPoint move;
        bool enabled;
        bool drags;
    } const cases[] = {
        {"one short", QPoint(d - 1, 0), true, false},
        {"at the distance", QPoint(d, 0), true, true},
        {"diagonally at it", QPoint(d / 2, -(d - d / 2)), true, true},
        {"backwards at it", QPoint(0, -d), true, true},
        {"drag disabled", QPoint(3 * d, 0), false, false},
    };
    for (const Case& c : cases) {
        // A new scene for each case keeps press and drag state from carrying over.
        QmlScene s(scene);
        ASSERT_TRUE(s.ready()) << s.errors().toStdString();
        auto* area = s.find<DragArea>("area");
        auto* handler = s.find<DragHandler>("handler");
        ASSERT_TRUE(area && handler);
        area->setDragEnabled(c.enabled);
        DragCanceller canceller(s.view(), handler);
        QSignalSpy started(handler, &DragHandler::dragStarted);
        QSignalSpy finished(handler, &DragHandler::dragFinished);

        const QPoint from(100, 100);
        QTest::mousePress(s.view(), Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(s.view(), from + c.move);
        // executeDrag emits dragStarted before it requests the render, so the count can be checked
        // right after the move.
        EXPECT_EQ(started.count(), c.drags ? 1 : 0) << c.name;
        EXPECT_EQ(area->isDragging(), c.drags) << c.name;
        if (c.drags) {
            EXPECT_TRUE(waitForDragEnd(handler, finished)) << c.name;
        }
        QTest::mouseRelease(s.view(), Qt::LeftButton, Qt::NoModifier, from + c.move);
        EXPECT_FALSE(area->isDragging()) << c.name;
    }
}

TEST(DragAreaTest, OtherButtonsAndASecondDragStartNothing)
{
    QmlScene s(scene);
    ASSERT_TRUE(s.ready()) << s.errors().toStdString();
    auto* area = s.find<DragArea>("area");
    auto* handler = s.find<DragHandler>("handler");
    QSignalSpy started(handler, &DragHandler::dragStarted);

    // Left and right held together: no press position, no drag.
    QTest::mousePress(s.view(), Qt::RightButton, Qt::NoModifier, QPoint(50, 50));
    QTest::mouseMove(s.view(), QPoint(120, 50));
    QTest::mouseRelease(s.view(), Qt::RightButton, Qt::NoModifier, QPoint(120, 50));
    EXPECT_EQ(started.count(), 0);
    EXPECT_FALSE(area->isDragging());

    // While a drag runs, a second request emits nothing.
    DragCanceller canceller(s.view(), handler);
    QSignalSpy finished(handler, &DragHandler::dragFinished);
    // The first call sets the dragging flag before it returns, so the second leaves early and the
    // count stays at one.
    handler->executeDrag();
    handler->executeDrag();
    EXPECT_EQ(started.count(), 1);
    ASSERT_TRUE(finished.wait(3000));
    // The signal's argument is true when the drag ended with IgnoreAction, which is what Escape
    // leads to.
    EXPECT_TRUE(finished.first().first().toBool()) << "a cancelled drag is ignored";
    // The handler clears its flag after emitting dragFinished, but the wait returns only once the
    // emitting slot has run to its end.
    EXPECT_FALSE(handler->isDragging());
}

TEST(DragAreaTest, DragImageIsUprightAtTheTruncatedDelegateSize)
{
    QmlScene s(scene);
    ASSERT_TRUE(s.ready()) << s.errors().toStdString();
    auto* handler = s.find<DragHandler>("handler");
    DragCanceller canceller(s.view(), handler);
    QSignalSpy finished(handler, &DragHandler::dragFinished);
    bool updatedOnGuiThread = false;
    // A direct connection runs the lambda on whichever thread emits. An automatic one would move
    // the call to the handler's thread and hide an emission from the render thread.
    QObject::connect(handler, &DragHandler::delegateUpdated, handler, [&] {
        updatedOnGuiThread = QThread::currentThread() == qApp->thread();
    }, Qt::DirectConnection);
    handler->executeDrag();
    ASSERT_TRUE(finished.wait(3000));
    EXPECT_TRUE(updatedOnGuiThread) << "QML hears delegateUpdated on the GUI thread";

    const QImage image = handler->dragImage().toImage();
    // 100.7 by 40.2 is truncated, not rounded, to 100 by 40.
    ASSERT_EQ(image.size(), QSize(100, 40));
    // Red fills rows 0 to 19 and blue rows 20 to 39. Rows 4 and 35 lie well away from the border,
    // and an upside-down image would swap their colours.
    EXPECT_EQ(QColor(image.pixel(50, 4)), QColor(Qt::red));
    EXPECT_EQ(QColor(image.pixel(50, 35)), QColor(Qt::blue));

    // The drag carried the QML side's URL and the texts as UTF-8.
    ASSERT_EQ(canceller.drags, 1);
    ASSERT_EQ(canceller.urls.size(), 1);
    // The URL was given with %20; toLocalFile decodes it to a space.
    EXPECT_EQ(canceller.urls.first().toLocalFile(), QStringLiteral("/tmp/Bass Tone.qnf"));
    EXPECT_TRUE(canceller.formats.contains(QStringLiteral("application/x-nr-preset")));
    EXPECT_EQ(canceller.plainText, QStringLiteral("Grüße").toUtf8());
}

TEST(DragAreaTest, MimeDataPairsTypesWithTextsAndGuardsShortLists)
{
    const QStringList types{QStringLiteral("text/plain"), QStringLiteral("application/x-a"),
                            QStringLiteral("application/x-b")};
    const QStringList texts{QStringLiteral("Größe"), QStringLiteral("a")};
    // createMimeData returns an object its caller owns; no drag takes it over here, so the test
    // must delete it.
    std::unique_ptr<QMimeData> mime(DragHandler::createMimeData(
        types, texts, QVariant(QStringList{QStringLiteral("https://example.invalid/a b")})));
    // The literal is split before "e" because a hex escape takes in every hex digit that follows:
    // "\x9fe" would be read as one escape.
    EXPECT_EQ(mime->data(QStringLiteral("text/plain")), QByteArray("Gr\xc3\xb6\xc3\x9f" "e"));
    EXPECT_EQ(mime->data(QStringLiteral("application/x-a")), QByteArray("a"));
    // The third type has no text, yet its format must be present with empty data.
    EXPECT_TRUE(mime->hasFormat(QStringLiteral("application/x-b")));
    EXPECT_TRUE(mime->data(QStringLiteral("application/x-b")).isEmpty());
    ASSERT_EQ(mime->urls().size(), 1);
    EXPECT_EQ(mime->urls().first().toString(), QStringLiteral("https://example.invalid/a b"));

    // An invalid variant means no URL list is set at all.
    std::unique_ptr<QMimeData> none(DragHandler::createMimeData(types, texts, QVariant()));
    EXPECT_FALSE(none->hasUrls());
}

TEST(DragAreaTest, DragOverAChildWithholdsItsReleaseAndSettersSignalOnChange)
{
    const int d = QGuiApplication::styleHints()->startDragDistance();
    QmlScene s(scene);
    ASSERT_TRUE(s.ready()) << s.errors().toStdString();
    auto* area = s.find<DragArea>("area");
    auto* handler = s.find<DragHandler>("handler");
    QQuickItem* child = s.find("child");
    DragCanceller canceller(s.view(), handler);
    QSignalSpy started(handler, &DragHandler::dragStarted);

    QTest::mousePress(s.view(), Qt::LeftButton, Qt::NoModifier, QPoint(210, 110));
    QTest::mouseMove(s.view(), QPoint(210 + d, 110));
    EXPECT_EQ(started.count(), 1);
    // This spy is made after the move, so it may miss the end of a quick drag; the helper then
    // relies on the handler no longer dragging.
    QSignalSpy finished(handler, &DragHandler::dragFinished);
    waitForDragEnd(handler, finished);
    QTest::mouseRelease(s.view(), Qt::LeftButton, Qt::NoModifier, QPoint(210 + d, 110));
    // The child got the press, but the drag took over, so its release handler must not run.
    EXPECT_EQ(child->property("releases").toInt(), 0);

    // Without a drag the release reaches the child.
    QTest::mouseClick(s.view(), Qt::LeftButton, Qt::NoModifier, QPoint(220, 120));
    EXPECT_EQ(child->property("releases").toInt(), 1);

    QSignalSpy typesChanged(area, &DragArea::mimeTypesChanged);
    area->setMimeTypes(area->mimeTypes());
    // Setting an equal list must not signal, while a changed one signals once and is passed on to
    // the handler.
    EXPECT_EQ(typesChanged.count(), 0);
    area->setMimeTypes({QStringLiteral("text/uri-list")});
    EXPECT_EQ(typesChanged.count(), 1);
    EXPECT_EQ(handler->mimeTypes(), QStringList{QStringLiteral("text/uri-list")});
}

TEST(DragAreaTest, HandlerWithoutDelegateStartsNoDrag)
{
    DragHandler handler;
    QSignalSpy started(&handler, &DragHandler::dragStarted);
    // With no delegate and no window, executeDrag returns before it sets the flag or emits
    // anything.
    handler.executeDrag();
    EXPECT_EQ(started.count(), 0);
    EXPECT_FALSE(handler.isDragging());

    // In a scene, the press over a child then still ends with the child's release.
    const int d = QGuiApplication::styleHints()->startDragDistance();
    // The replaced text must match the scene exactly; otherwise the delegate would stay and a real
    // drag would start, with no canceller here to end it.
    QmlScene s(QByteArray(scene).replace("delegate: picture", ""));
    ASSERT_TRUE(s.ready()) << s.errors().toStdString();
    auto* area = s.find<DragArea>("area");
    QQuickItem* child = s.find("child");
    QTest::mousePress(s.view(), Qt::LeftButton, Qt::NoModifier, QPoint(210, 110));
    QTest::mouseMove(s.view(), QPoint(210 + d, 110));
    // The move reaches the start distance, but the handler refuses, so the area must not consider
    // itself dragging and the child keeps its release.
    EXPECT_FALSE(area->isDragging());
    QTest::mouseRelease(s.view(), Qt::LeftButton, Qt::NoModifier, QPoint(210 + d, 110));
    EXPECT_EQ(child->property("releases").toInt(), 1);
}
