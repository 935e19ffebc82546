/*
 * Checks a mouse area that reacts to what happens outside its bounds. For each case the main test
 * loads a scene with an ordinary MouseArea filling the window and the tested area on a small
 * holder above it, sends a press, a release and a wheel turn to one point, then compares the
 * counters both items keep in QML. The counters below tell whether an event was swallowed or let
 * through.
 */
#include "InverseMouseArea.h"
#include "QmlTestSupport.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace {

const QByteArray scene = R"(
import QtQuick 2.4
import NrQmlControls 1.0 as Nr
Item {
    width: 400; height: 300
    MouseArea {
        objectName: "under"; anchors.fill: parent
        property int presses: 0
        property int wheels: 0
        onPressed: presses++
        onWheel: wheels++
    }
    Item {
        objectName: "holder"; x: 100; y: 100; width: 100; height: 50
        Nr.InverseMouseArea {
            objectName: "area"; anchors.fill: parent
            property int clicks: 0
            onClicked: clicks++
        }
    }
}
)";

// ParentHidden hides the holder, not the area itself, so the area must notice that it is no longer
// effectively visible.
enum class Guard { Shown, ParentHidden, Disabled };

struct Case
{
    const char* name;
    bool accept;
    Guard guard;
    QPoint at;
    int clicks;       // clicked() signals
    int pressesUnder; // presses that reached the item below
    int wheelsUnder;  // wheel turns that reached the item below
};

// The holder covers x 100 to 200 and y 100 to 150, so (20, 20) lies outside it and (150, 120)
// within.
const QPoint outside(20, 20);
const QPoint inside(150, 120);

void wheelAt(QQuickWindow* window, QPoint pos)
{
    QWheelEvent wheel(QPointF(pos), QPointF(window->mapToGlobal(pos)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(window, &wheel);
}

} // namespace

TEST(InverseMouseAreaTest, PressesAndWheelOutsideAreSeenAndSwallowedOnlyWhenAccepting)
{
    // Outside, the click is reported either way, and accepting decides just whether the item below
    // gets the events too. Inside, or with a guard set, the events pass even while accepting.
    const Case cases[] = {
        {"outside, passing", false, Guard::Shown, outside, 1, 1, 1},
        {"outside, accepting", true, Guard::Shown, outside, 1, 0, 0},
        {"inside, accepting", true, Guard::Shown, inside, 0, 1, 1},
        {"inside, passing", false, Guard::Shown, inside, 0, 1, 1},
        {"parent hidden", true, Guard::ParentHidden, outside, 0, 1, 1},
        {"disabled", true, Guard::Disabled, outside, 0, 1, 1},
    };
    for (const Case& c : cases) {
        // A new scene per case starts the QML counters at zero.
        QmlScene s(scene);
        ASSERT_TRUE(s.ready()) << s.errors().toStdString();
        auto* area = s.find<InverseMouseArea>("area");
        QQuickItem* under = s.find("under");
        ASSERT_TRUE(area && under);
        area->setAccept(c.accept);
        if (c.guard == Guard::ParentHidden)
            s.find("holder")->setVisible(false);
        if (c.guard == Guard::Disabled)
            area->setEnabled(false);

        QTest::mousePress(s.view(), Qt::LeftButton, Qt::NoModifier, c.at);
        QTest::mouseRelease(s.view(), Qt::LeftButton, Qt::NoModifier, c.at);
        wheelAt(s.view(), c.at);

        EXPECT_EQ(area->property("clicks").toInt(), c.clicks) << c.name;
        EXPECT_EQ(under->property("presses").toInt(), c.pressesUnder) << c.name;
        EXPECT_EQ(under->property("wheels").toInt(), c.wheelsUnder) << c.name;
    }
}

TEST(InverseMouseAreaTest, AnyButtonCountsAndAcceptSignalsOnlyOnChange)
{
    QmlScene s(scene);
    ASSERT_TRUE(s.ready()) << s.errors().toStdString();
    auto* area = s.find<InverseMouseArea>("area");
    QSignalSpy acceptChanged(area, &InverseMouseArea::acceptChanged);
    // Setting false emits nothing because accept starts out false; the second true below is
    // likewise no change.
    area->setAccept(false);
    EXPECT_EQ(acceptChanged.count(), 0);
    area->setAccept(true);
    area->setAccept(true);
    EXPECT_EQ(acceptChanged.count(), 1);

    QSignalSpy clicked(area, &InverseMouseArea::clicked);
    QTest::mousePress(s.view(), Qt::RightButton, Qt::NoModifier, outside);
    QTest::mouseRelease(s.view(), Qt::RightButton, Qt::NoModifier, outside);
    EXPECT_EQ(clicked.count(), 1);
}

TEST(InverseMouseAreaTest, AnAreaOutsideAnyWindowSeesNothing)
{
    // This area has no parent and belongs to no window, so a press in another scene's window must
    // not reach it.
    InverseMouseArea area;
    QSignalSpy clicked(&area, &InverseMouseArea::clicked);
    QmlScene s(scene);
    QTest::mousePress(s.view(), Qt::LeftButton, Qt::NoModifier, outside);
    EXPECT_EQ(clicked.count(), 0);
}
