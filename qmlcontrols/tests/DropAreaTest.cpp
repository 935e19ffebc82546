/*
 * Runs a DropArea in a real QML window, feeds it hand-made drag events and checks what its signals
 * report. sceneWith splices a validate function into the drop area, and a DragSender delivers
 * enter, move and drop to the window in that order, since the URLs of a drop come from the enter
 * before it. Signal spies hold the results: argument 2 is the URL list in both signals, while the
 * action is argument 3 of dragEnter and argument 5 of drop. The last two tests call the filter and
 * URL helpers directly, with no window.
 */
#include "DropArea.h"
#include "QmlTestSupport.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// The text lands in the body of the drop area, where seenAction is declared, so a validate
// function can assign to it; an empty string leaves the area with no such function. The area spans
// x 100 to 300 and y 50 to 250, so an enter at (150, 100) hits it at local (50, 50).
QByteArray sceneWith(const char* validate)
{
    return QByteArray(R"(
import QtQuick 2.4
import NrQmlControls 1.0 as Nr
Item {
    width: 400; height: 300
    Nr.DropArea {
        objectName: "drop"; x: 100; y: 50; width: 200; height: 200
        property var seenAction: -1
        )") + validate + R"(
    }
}
)";
}

const char* const accepting =
    "function validate(types, texts, urls, action) { seenAction = action; return true }";

// Qt's message handler is a plain function with no context argument, so captured texts go to a
// variable at namespace scope, which must be cleared before each capture.
QStringList messages;
void collect(QtMsgType, const QMessageLogContext&, const QString& text)
{
    messages.append(text);
}

// Sends the platform's drag events to the window, as a drag from another
// application (no source object here).
struct DragSender
{
    QQuickWindow* window;
    QMimeData* mime;
    bool enter(QPoint at, Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction,
               Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QDragEnterEvent e(at, actions, mime, Qt::NoButton, mods);
        QGuiApplication::sendEvent(window, &e);
        return e.isAccepted();
    }
    void move(QPoint at)
    {
        QDragMoveEvent e(at, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(window, &e);
    }
    void drop(QPointF at)
    {
        QDropEvent e(at, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(window, &e);
    }
};

// ASSERT_TRUE needs a void function and returns from that one alone: a failed open is recorded as
// a test failure, but the caller carries on.
void touch(const QString& path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
}

// A folder of two files, a subfolder with one and a hidden file, and a link
// back to the folder itself.
struct DroppedFolder
{
    QTemporaryDir dir;
    QString root;
    DroppedFolder()
    {
        root = dir.path() + QStringLiteral("/Presets");
        // Creates the root and its subfolder in one go. It has to come before the files, as
        // opening a file does not create its folder.
        QDir().mkpath(root + QStringLiteral("/Live"));
        touch(root + QStringLiteral("/Clean.qnf"));
        touch(root + QStringLiteral("/Crunch.wuf"));
        touch(root + QStringLiteral("/Live/Lead.qnf"));
        touch(root + QStringLiteral("/.hidden.qnf"));
        QFile::link(root, root + QStringLiteral("/Live/back"));
    }
    QStringList expected() const
    {
        QStringList urls{QUrl::fromLocalFile(root + QStringLiteral("/Clean.qnf")).toString(),
                         QUrl::fromLocalFile(root + QStringLiteral("/Crunch.wuf")).toString(),
                         QUrl::fromLocalFile(root + QStringLiteral("/Live/Lead.qnf")).toString()};
        urls.sort();
        return urls;
    }
};

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

TEST(DropAreaTest, DroppedFolderGivesItsVisibleFilesOnceEvenWithALinkCycle)
{
    DroppedFolder folder;
    const QString web = QStringLiteral("https://example.invalid/presets?id=7");
    QmlScene s(sceneWith(accepting));
    ASSERT_TRUE(s.ready()) << s.errors().toStdString();
    auto* drop = s.find<DropArea>("drop");
    QSignalSpy entered(drop, &DropArea::dragEnter);
    QSignalSpy dropped(drop, &DropArea::drop);

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(folder.root), QUrl(web)});
    DragSender send{s.view(), &mime};
    ASSERT_TRUE(send.enter(QPoint(150, 100)));
    ASSERT_EQ(entered.count(), 1);
    QStringList urls = entered.first().at(2).toStringList();
    ASSERT_EQ(urls.size(), 4);
    EXPECT_EQ(urls.last(), web) << "a web link passes unchanged, after the folder's files";
    urls.removeLast();
    EXPECT_EQ(sorted(urls), folder.expected());
    EXPECT_EQ(entered.first().at(3).toInt(), int(Qt::CopyAction)) << "from outside: copy";

    // The tree is walked on entry only: a file added during the drag does not
    // show before the next drag.
    touch(folder.root + QStringLiteral("/Added.qnf"));
    send.move(QPoint(160, 110));
    // The area starts at (100, 50), so the local point is (70.6, 70.2), which rounds to 71 and 70.
    send.drop(QPointF(170.6, 120.2));
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.first().at(2).toStringList().size(), 4);
    EXPECT_EQ(dropped.first().at(3).toInt(), 71) << "x in the drop area, rounded";
    EXPECT_EQ(dropped.first().at(4).toInt(), 70);
    EXPECT_EQ(dropped.first().at(5).toInt(), int(Qt::CopyAction));

    ASSERT_TRUE(send.enter(QPoint(150, 100)));
    EXPECT_EQ(entered.last().at(2).toStringList().size(), 5);
}

TEST(DropAreaTest, ValidateDecidesAndItsAbsenceRefusesWithAWarning)
{
    // Returning false refuses silently, while a validate that returns nothing counts as one that
    // could not be invoked: it refuses and warns, just as a missing one does.
    const struct
    {
        const char* name;
        const char* validate;
        bool accepted;
        bool warns;
    } cases[] = {
        {"accepting", accepting, true, false},
        {"refusing", "function validate(t, d, u, a) { return false }", false, false},
        {"returning nothing", "function validate(t, d, u, a) { }", false, true},
        {"missing", "", false, true},
    };
    const QString warning = QStringLiteral(
        "Can not invoke bool DropZone::validate(mimeType, mimeData, urls, dropAction). "
        "Check if validate function is correctly defined in QML");
    for (const auto& c : cases) {
        QmlScene s(sceneWith(c.validate));
        ASSERT_TRUE(s.ready()) << s.errors().toStdString();
        auto* drop = s.find<DropArea>("drop");
        QSignalSpy entered(drop, &DropArea::dragEnter);
        QMimeData mime;
        mime.setText(QStringLiteral("Clean"));
        DragSender send{s.view(), &mime};
        messages.clear();
        // The handler is process-wide, so it is swapped in just for the enter and put back before
        // the checks run.
        QtMessageHandler old = qInstallMessageHandler(collect);
        // The platform proposes a move; the drop area makes it a copy.
        const bool accepted = send.enter(QPoint(150, 100), Qt::MoveAction);
        qInstallMessageHandler(old);
        EXPECT_EQ(accepted, c.accepted) << c.name;
        EXPECT_EQ(entered.count(), c.accepted ? 1 : 0) << c.name;
        EXPECT_EQ(messages.contains(warning), c.warns) << c.name;
        if (c.accepted) {
            // validate sees the action the platform proposed, whereas the signal carries the
            // action the drop area settled on.
            EXPECT_EQ(drop->property("seenAction").toInt(), int(Qt::MoveAction));
            EXPECT_EQ(entered.first().at(3).toInt(), int(Qt::CopyAction));
        }
    }
}

TEST(DropAreaTest, MimeTextsAreCutAtAZeroByte)
{
    QmlScene s(sceneWith(accepting));
    ASSERT_TRUE(s.ready()) << s.errors().toStdString();
    auto* drop = s.find<DropArea>("drop");
    QSignalSpy entered(drop, &DropArea::dragEnter);
    QMimeData mime;
    // The literal is split before the e because a hex escape takes every hex digit that follows
    // it. The explicit length keeps the zero byte inside the data: seven bytes of UTF-8 text, the
    // zero, then three more bytes that must not show up in the result.
    mime.setData(QStringLiteral("application/x-nr-preset"), QByteArray("Gr\xc3\xbc\xc3\x9f" "e\0tail", 11));
    DragSender send{s.view(), &mime};
    ASSERT_TRUE(send.enter(QPoint(150, 100)));
    EXPECT_EQ(entered.first().at(0).toStringList(), QStringList{QStringLiteral("application/x-nr-preset")});
    EXPECT_EQ(entered.first().at(1).toStringList(), QStringList{QStringLiteral("Grüße")});
    EXPECT_TRUE(entered.first().at(2).toStringList().isEmpty());
}

TEST(DropAreaTest, FileTypeFilterMatchesWholeTextsIgnoringCase)
{
    const QStringList archives{QStringLiteral("*.qnf"), QStringLiteral("*.wuf")};
    // The optional group lets an empty text match, and the anchoring makes the whole text count:
    // Clean.qnf.bak fails although it contains .qnf.
    EXPECT_EQ(DropArea::getRegExpFromFileTypesFilter(archives).pattern(),
              QRegularExpression::anchoredPattern(QStringLiteral("(.*\\.qnf|.*\\.wuf)?$")));
    // One mismatch spoils the list, as a.cvf does beside a.qnf, while an empty list passes and an
    // empty filter lets any text through. A type without a star stands for the exact text, so .qnf
    // matches .QNF but not a.qnf.
    const struct
    {
        QStringList types;
        QStringList urls;
        bool only;
    } cases[] = {
        {archives, {QStringLiteral("file:///home/a/Clean.QNF"), QStringLiteral("b.wuf")}, true},
        {archives, {QStringLiteral("file:///a/Clean.qnf.bak")}, false},
        {archives, {QStringLiteral("a.qnf"), QStringLiteral("a.cvf")}, false},
        {archives, {QStringLiteral("")}, true},
        {archives, {}, true},
        {{}, {QStringLiteral("anything at all")}, true},
        {{QStringLiteral(".qnf")}, {QStringLiteral(".QNF")}, true},
        {{QStringLiteral(".qnf")}, {QStringLiteral("a.qnf")}, false},
    };
    DropArea area;
    for (const auto& c : cases) {
        EXPECT_EQ(area.containsOnlyFileTypes(c.urls, c.types), c.only)
            << c.types.join(QLatin1Char(' ')).toStdString() << " / "
            << c.urls.join(QLatin1Char(' ')).toStdString();
    }
}

TEST(DropAreaTest, FileReferencesBecomeFileUrlsWithThreeSlashes)
{
    QList<QUrl> urls{QUrl(QStringLiteral("file:///.file/id=6571367.2773272")),
                     QUrl(QStringLiteral("file:///tmp/a.qnf")),
                     QUrl(QStringLiteral("https://example.invalid/.file/id=1"))};
    // The list is edited in place, so the checks read the same variable. The web address must keep
    // its text although its path holds .file.
    DropArea::workaroundYosemiteUrls(urls);
    EXPECT_EQ(urls.at(0).toString(), QStringLiteral("file:///.file/id=6571367.2773272"));
    EXPECT_EQ(urls.at(1).toString(), QStringLiteral("file:///tmp/a.qnf"));
    EXPECT_EQ(urls.at(2).toString(), QStringLiteral("https://example.invalid/.file/id=1"));
}
