// Draws the program's pictures from the table in resources/pictures.txt:
//   make_pictures TABLE FONT_DIR OUT_DIR
// Text is set in the Roboto files the program ships (FONT_DIR). A picture is
// written only when its bytes change, so an unchanged build leaves the files,
// and everything compiled from them, alone.

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSaveFile>
#include <QStringList>
#include <QTextStream>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

namespace {

// One row of the table, filled in by readTable() and handed on unchanged to draw(). Sizes are in
// pixels, 1 to 4096 on each side. In some drawings a '|' splits the text into two parts.
struct Picture {
    QString file;
    int width = 0;
    int height = 0;
    QString drawing;
    QColor colour;
    QString text;
};

const QColor kBody(0x2a, 0x2a, 0x2a);
const QColor kEdge(0x58, 0x58, 0x58);
const QColor kDark(0x14, 0x14, 0x14);

// A Roboto face of the shipped files at a size in device pixels.
QFont roboto(int weight, qreal pixels)
{
    QFont font(QStringLiteral("Roboto"));
    font.setWeight(weight);
    // Font sizes are whole pixels here, and Qt accepts only sizes above zero, so 0.4 rounds to 0
    // and is lifted to 1.
    font.setPixelSize(qMax(1, qRound(pixels)));
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// The largest face up to `pixels` whose run of `text` fits `width`.
QFont fitted(const QString& text, int weight, qreal pixels, qreal width)
{
    QFont font = roboto(weight, pixels);
    // Shrinks a pixel at a time and stops at 4, so a text too long even at that size comes back
    // wider than `width`.
    while (font.pixelSize() > 4 && QFontMetricsF(font).horizontalAdvance(text) > width)
        font.setPixelSize(font.pixelSize() - 1);
    return font;
}

// Device pictures are drawn on a 100 x 100 square centred in the picture.
// Text is set in device pixels so that it stays crisp at every size.
class Canvas {
public:
    // Changes the painter's transform and does not put it back, so a painter should get only one
    // Canvas unless the caller saves and restores it.
    Canvas(QPainter& painter, int width, int height) : p(painter)
    {
        // The shorter side becomes 100 units. A 300 x 200 picture gets scale 2 and an offset of
        // (50, 0). The translation comes before the scaling because its offsets are device pixels;
        // the other way round they would be multiplied by the scale.
        scale = qMin(width, height) / 100.0;
        p.translate((width - 100 * scale) / 2, (height - 100 * scale) / 2);
        p.scale(scale, scale);
    }

    void label(const QRectF& box, const QString& text, const QColor& colour, int weight = QFont::Bold,
               Qt::Alignment align = Qt::AlignCenter)
    {
        // The text column is optional, so a device without text simply has no label.
        if (text.isEmpty())
            return;
        // The box must be mapped before the transform is reset, or it would stay in units. At
        // scale 2 a box of 68 x 9 units becomes 136 x 18 pixels, and the font starts at 18 pixels
        // and shrinks until the text fits 136.
        QRectF area = p.transform().mapRect(box);
        p.save();
        p.resetTransform();
        p.setFont(fitted(text, weight, area.height(), area.width()));
        p.setPen(colour);
        p.drawText(area, align, text);
        p.restore();
    }

    void knob(qreal x, qreal y, qreal r)
    {
        // The pen straddles the circle, so a knob reaches 1.09 times r: one of radius 4 covers
        // 4.36 units. Keep that in mind when spacing knobs.
        p.setPen(QPen(kEdge.lighter(140), r * 0.18));
        p.setBrush(kDark);
        p.drawEllipse(QPointF(x, y), r, r);
        // The pointer runs from the centre to the upper left. It is about 0.78 r long, which keeps
        // it inside the cap.
        p.setPen(QPen(Qt::white, r * 0.22, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(x, y), QPointF(x - r * 0.55, y - r * 0.55));
    }

    void footswitch(qreal x, qreal y, qreal r)
    {
        // Moving the gradient's centre up and to the left of the switch puts the highlight there,
        // as if lit from that side.
        QRadialGradient metal(QPointF(x - r * 0.3, y - r * 0.3), r * 1.3);
        metal.setColorAt(0, QColor(0xee, 0xee, 0xee));
        metal.setColorAt(1, QColor(0x70, 0x70, 0x70));
        p.setPen(QPen(kDark, r * 0.15));
        p.setBrush(metal);
        p.drawEllipse(QPointF(x, y), r, r);
    }

    void led(qreal x, qreal y, qreal r, const QColor& colour)
    {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(x, y), r, r);
    }

    void box(const QRectF& rect, qreal radius, const QColor& fill, const QColor& edge = kEdge, qreal pen = 1.2)
    {
        // An invalid colour, such as a plain QColor(), asks for a box without an outline.
        p.setPen(edge.isValid() ? QPen(edge, pen) : QPen(Qt::NoPen));
        p.setBrush(fill);
        p.drawRoundedRect(rect, radius, radius);
    }

    void polygon(const QPolygonF& shape, const QBrush& fill, const QColor& edge = kEdge)
    {
        // Round joins keep the slanted corners from sticking out as points.
        p.setPen(QPen(edge, 1.2, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
        p.setBrush(fill);
        p.drawPolygon(shape);
    }

    // Radio waves spreading from a point, between two angles (degrees, counter-clockwise from 3 o'clock).
    void waves(qreal x, qreal y, qreal from, qreal span, const QColor& colour)
    {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap));
        // drawArc() counts in sixteenths of a degree, so 45 degrees is passed as 720 and a span of
        // 90 as 1440.
        for (qreal r : {6.0, 11.0})
            p.drawArc(QRectF(x - r, y - r, 2 * r, 2 * r), qRound(from * 16), qRound(span * 16));
    }

    // Borrowed, so the painter must outlive the canvas. The drawings also use it directly, in the
    // same 100-unit coordinates. Apart from label(), the helpers leave their pen and brush set, so
    // a direct shape must choose its own first.
    QPainter& p;
    qreal scale = 1;
};

void drawAmp(Canvas& c, const QColor& accent, const QString& text)
{
    c.p.setBrush(Qt::NoBrush);
    c.p.setPen(QPen(kEdge, 2.5, Qt::SolidLine, Qt::RoundCap));
    // The handle comes first so that the cabinet, which starts at y = 12, hides its lower part and
    // only the arch shows.
    c.p.drawRoundedRect(QRectF(38, 6, 24, 10), 3, 3);
    c.box(QRectF(10, 12, 80, 80), 5, QColor(0x26, 0x26, 0x26));
    c.box(QRectF(14, 16, 72, 14), 2, accent.darker(170), accent.darker(120));
    c.led(20, 23, 1.6, QColor(0xff, 0x40, 0x30));
    // Centres at 32, 44, 56, 68 and 80, which keeps the last knob inside the panel ending at 86.
    for (int i = 0; i < 5; ++i)
        c.knob(32 + i * 12, 23, 4);
    c.box(QRectF(14, 34, 72, 54), 2, QColor(0x1a, 0x1a, 0x1a), kDark);
    c.p.setPen(QPen(QColor(0x24, 0x24, 0x24), 0.6));
    // Grille lines from 17 to 83 in steps of 3. The bound leaves out 86, where the panel's edge
    // lies.
    for (qreal x = 17; x < 86; x += 3)
        c.p.drawLine(QPointF(x, 35), QPointF(x, 87));
    QRadialGradient cone(QPointF(50, 67), 19);
    cone.setColorAt(0, QColor(0x48, 0x48, 0x48));
    cone.setColorAt(1, QColor(0x10, 0x10, 0x10));
    c.p.setPen(QPen(kEdge, 1));
    c.p.setBrush(cone);
    c.p.drawEllipse(QPointF(50, 67), 18, 18);
    c.p.setBrush(QColor(0x50, 0x50, 0x50));
    c.p.drawEllipse(QPointF(50, 67), 5, 5);
    // The label ends at y = 46, above the cone, whose top is at 49. It is drawn after the grille
    // so that the lines do not cross the letters.
    c.label(QRectF(16, 37, 68, 9), text, Qt::white);
}

void drawRack(Canvas& c, const QColor& accent, const QString& text)
{
    // The two ears are drawn before the body, which spans 5 to 95 and so overlaps each of them by
    // one unit, leaving no gap.
    for (qreal x : {0.0, 94.0}) {
        c.box(QRectF(x, 36, 6, 28), 1, QColor(0x3a, 0x3a, 0x3a));
        c.led(x + 3, 41, 1.3, kDark);
        c.led(x + 3, 59, 1.3, kDark);
    }
    c.box(QRectF(5, 36, 90, 28), 1.5, kBody);
    c.box(QRectF(11, 40, 26, 12), 1, accent.darker(400), accent, 0.8);
    c.p.setPen(QPen(accent, 0.8));
    // Three lines imitate text on the display, the middle one shorter. The exact comparison works
    // because y is a copy of the same literal, 46.0.
    for (qreal y : {43.5, 46.0, 48.5})
        c.p.drawLine(QPointF(14, y), QPointF(y == 46.0 ? 28 : 33, y));
    c.label(QRectF(10, 54, 40, 6), text, Qt::white, QFont::Bold, Qt::AlignLeft | Qt::AlignVCenter);
    for (int i = 0; i < 4; ++i)
        c.knob(50 + i * 11, 49, 4);
    c.led(91, 42, 1.2, accent);
    c.p.setPen(QPen(accent, 1));
    c.p.drawLine(QPointF(6, 62.5), QPointF(94, 62.5));
}

void drawFloor(Canvas& c, const QColor& accent, const QString& text)
{
    QLinearGradient top(0, 30, 0, 80);
    top.setColorAt(0, QColor(0x36, 0x36, 0x36));
    top.setColorAt(1, QColor(0x22, 0x22, 0x22));
    // The top is 80 units wide at the back and 94 at the front, which makes it look tilted towards
    // the viewer. The strip below shares its front corners and forms the front edge.
    c.polygon(QPolygonF({{10, 30}, {90, 30}, {97, 80}, {3, 80}}), top);
    c.polygon(QPolygonF({{3, 80}, {97, 80}, {97, 88}, {3, 88}}), QColor(0x1c, 0x1c, 0x1c));
    c.box(QRectF(32, 34, 36, 13), 1, accent.darker(400), accent, 0.8);
    // The display always reads the same; the table's text goes on the front edge instead.
    c.label(QRectF(34, 36, 32, 9), QStringLiteral("01 A"), accent, QFont::Medium);
    c.knob(18, 40, 3.2);
    c.knob(26, 40, 3.2);
    c.knob(74, 40, 3.2);
    c.knob(82, 40, 3.2);
    // Both rows are centred on 50, but the front one is spread wider to follow the slanting sides:
    // 16, 33, 50, 67, 84 behind and 13, 31.5, 50, 68.5, 87 in front.
    for (int i = 0; i < 5; ++i) {
        c.led(16 + i * 17, 52, 1.3, accent);
        c.footswitch(16 + i * 17, 58, 4.3);
        c.footswitch(13 + i * 18.5, 72, 5);
    }
    c.label(QRectF(6, 81, 88, 6), text, Qt::white);
}

void drawController(Canvas& c, const QColor& accent, const QString& text)
{
    QLinearGradient top(0, 40, 0, 72);
    top.setColorAt(0, QColor(0x34, 0x34, 0x34));
    top.setColorAt(1, QColor(0x22, 0x22, 0x22));
    c.polygon(QPolygonF({{8, 40}, {92, 40}, {96, 72}, {4, 72}}), top);
    c.polygon(QPolygonF({{4, 72}, {96, 72}, {96, 79}, {4, 79}}), QColor(0x1c, 0x1c, 0x1c));
    for (int i = 0; i < 4; ++i) {
        // Each bar is 10 wide and starts 5 left of its switch's centre, so the bar from 15 to 25
        // sits over the switch at 20.
        c.box(QRectF(15 + i * 20, 44, 10, 3), 1, accent, QColor());
        c.footswitch(20 + i * 20, 59, 7);
    }
    c.label(QRectF(8, 73.5, 84, 5), text, Qt::white);
}

void drawDesktop(Canvas& c, const QColor& accent, const QString& text)
{
    c.polygon(QPolygonF({{24, 28}, {76, 28}, {84, 40}, {16, 40}}), QColor(0x38, 0x38, 0x38));
    c.p.setPen(QPen(accent, 1.4));
    c.p.drawLine(QPointF(26, 32), QPointF(74, 32));
    c.box(QRectF(16, 40, 68, 40), 2, kBody);
    c.p.setPen(QPen(accent, 1.5));
    c.p.setBrush(Qt::NoBrush);
    // The ring's inner edge is at 11.25 and the knob reaches about 10.4, so a thin band of the
    // body shows between them.
    c.p.drawEllipse(QPointF(50, 56), 12, 12);
    c.knob(50, 56, 9.5);
    c.knob(28, 56, 4.5);
    c.knob(72, 56, 4.5);
    c.led(22, 45, 1.2, accent);
    c.led(78, 45, 1.6, kDark);
    c.label(QRectF(20, 70, 60, 7), text, Qt::white);
}

void drawReceiver(Canvas& c, const QColor& accent, const QString& text)
{
    c.p.setPen(QPen(QColor(0x90, 0x90, 0x90), 2.5, Qt::SolidLine, Qt::RoundCap));
    // The antenna's foot at (62, 27) lies inside the body, which is drawn later and covers it, so
    // the rod seems to come out of the case.
    c.p.drawLine(QPointF(62, 27), QPointF(74, 13));
    c.led(74, 13, 1.8, QColor(0x90, 0x90, 0x90));
    // The arcs run from -10 to 80 degrees, up and to the right, away from the body.
    c.waves(74, 13, -10, 90, accent);
    c.box(QRectF(26, 26, 44, 68), 5, kBody);
    c.knob(38, 37, 5);
    c.knob(58, 37, 5);
    c.led(48, 48, 1.8, accent);
    c.label(QRectF(29, 52, 38, 8), text, Qt::white);
    c.box(QRectF(30, 63, 36, 1), 0.5, accent, QColor());
    c.footswitch(48, 79, 8);
}

void drawTransmitter(Canvas& c, const QColor& accent, const QString& text)
{
    // Arcs from 45 to 135 degrees open straight upwards from the middle of the body's top edge.
    c.waves(50, 22, 45, 90, accent);
    c.box(QRectF(44, 60, 12, 8), 1, QColor(0x44, 0x44, 0x44));
    // A left-to-right gradient with its bright band at 0.4, x = 49.2, makes the flat shapes look
    // like a round metal rod. It is in canvas coordinates, so the shaft and the tip share one
    // unbroken shine.
    QLinearGradient metal(46, 0, 54, 0);
    metal.setColorAt(0, QColor(0x80, 0x80, 0x80));
    metal.setColorAt(0.4, QColor(0xee, 0xee, 0xee));
    metal.setColorAt(1, QColor(0x70, 0x70, 0x70));
    c.p.setPen(Qt::NoPen);
    c.p.setBrush(metal);
    c.p.drawRect(QRectF(46.5, 68, 7, 18));
    c.p.drawPolygon(QPolygonF({{46.5, 86}, {53.5, 86}, {52, 91}, {50, 93}, {48, 91}}));
    c.p.setBrush(kDark);
    c.p.drawRect(QRectF(46.5, 80, 7, 1.6));
    // Drawn after the collar so that it covers the collar's top two units and the parts look
    // joined.
    c.box(QRectF(32, 22, 36, 40), 6, kBody);
    c.led(50, 29, 1.8, accent);
    c.label(QRectF(34, 38, 32, 8), text, Qt::white);
    c.box(QRectF(36, 52, 28, 1), 0.5, accent, QColor());
}

void drawMidiBox(Canvas& c, const QColor& accent, const QString& text)
{
    c.box(QRectF(12, 28, 76, 48), 4, kBody);
    c.box(QRectF(18, 34, 38, 24), 1, QColor(0x0c, 0x0c, 0x0c), accent, 0.8);
    c.p.setPen(Qt::NoPen);
    c.p.setBrush(accent);
    c.p.drawPolygon(QPolygonF({{32, 40}, {32, 52}, {43, 46}}));
    c.label(QRectF(16, 61, 42, 8), text, Qt::white);
    c.knob(67, 40, 4);
    c.knob(79, 40, 4);
    // The MIDI socket: five pins on an arc and the key at the bottom.
    c.p.setPen(QPen(QColor(0x80, 0x80, 0x80), 1.2));
    c.p.setBrush(kDark);
    c.p.drawEllipse(QPointF(73, 61), 8, 8);
    for (int i = 0; i < 5; ++i) {
        // The angles are 180, 225, 270, 315 and 360 degrees. The sine is subtracted because y
        // grows downwards, so the first pin is at the left (68.4, 61) and the middle one at the
        // bottom (73, 65.6), just above the key.
        qreal a = (180 + 45 * i) * M_PI / 180;
        c.led(73 + 4.6 * std::cos(a), 61 - 4.6 * std::sin(a), 0.9, QColor(0xc0, 0xc0, 0xc0));
    }
    c.box(QRectF(71.5, 66, 3, 2.5), 0.5, QColor(0x50, 0x50, 0x50), QColor());
}

// Works in a 100-unit square that the caller has already placed and scaled. It changes the pen and
// brush, so callers save the painter or set their own afterwards.
void drawPlug(QPainter& p, const QColor& colour)
{
    p.setPen(QPen(colour.darker(130), 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(50, 72), QPointF(50, 96));
    p.setPen(Qt::NoPen);
    p.setBrush(colour.darker(130));
    p.drawRoundedRect(QRectF(37, 42, 26, 32), 3, 3);
    p.setBrush(colour.lighter(130));
    p.drawRect(QRectF(40, 16, 20, 26));
    p.setBrush(QColor(0x40, 0x40, 0x40));
    p.drawRect(QRectF(44, 22, 4, 4));
    p.drawRect(QRectF(52, 22, 4, 4));
}

void drawNoDevice(QPainter& p, const Picture& pic)
{
    QPen dashed(pic.colour.darker(150), qMax(1.5, pic.height / 80.0), Qt::DashLine);
    p.setBrush(Qt::NoBrush);
    // A picture more than twice as wide as high gets a frame, the plug and two lines of text;
    // others get only the plug in a ring. At a height of 200 the wide layout starts at a width of
    // 401.
    if (pic.width > pic.height * 2) {
        qreal pad = pic.height / 20.0;
        p.setPen(dashed);
        p.drawRoundedRect(QRectF(pad, pad, pic.width - 2 * pad, pic.height - 2 * pad), pad * 2, pad * 2);
        p.save();
        // The plug's square takes 70 % of the height with 15 % above and below: for a height of
        // 200, scale 1.4 and an offset of (40, 30).
        qreal s = pic.height * 0.7 / 100;
        p.translate(pic.height * 0.2, pic.height * 0.15);
        p.scale(s, s);
        drawPlug(p, pic.colour);
        p.restore();
        // value() gives an empty string for a missing part, so a text without '|' just leaves the
        // second line blank.
        QStringList lines = pic.text.split('|');
        // For 600 x 200 this is the area from (200, 40), 380 wide and 120 high, which leaves 20
        // pixels free at the right.
        QRectF text(pic.height * 1.0, pic.height * 0.2, pic.width - pic.height * 1.1, pic.height * 0.6);
        p.setPen(QColor(0xdd, 0xdd, 0xdd));
        p.setFont(fitted(lines.value(0), QFont::Light, pic.height * 0.24, text.width()));
        // The first line stands on the bottom of the upper 55 % of the area and the second hangs
        // from 60 % down. With the 120-pixel area starting at 40, those edges are 106 and 112, so
        // the lines stay 6 pixels apart whatever their font sizes.
        p.drawText(text.adjusted(0, 0, 0, -text.height() * 0.45), Qt::AlignLeft | Qt::AlignBottom, lines.value(0));
        p.setPen(pic.colour);
        p.setFont(fitted(lines.value(1), QFont::Normal, pic.height * 0.12, text.width()));
        p.drawText(text.adjusted(0, text.height() * 0.6, 0, 0), Qt::AlignLeft | Qt::AlignTop, lines.value(1));
        return;
    }
    Canvas c(p, pic.width, pic.height);
    // The canvas has scaled the painter, so the pen width now counts in units and the pixel width
    // chosen above no longer fits.
    dashed.setWidthF(3);
    p.setPen(dashed);
    p.drawEllipse(QPointF(50, 50), 46, 46);
    p.save();
    // At 0.6 scale the plug's axis, x = 50, lands on 50 again, and its height runs from about 25.6
    // to 75.4, centred in the ring.
    p.translate(20, 16);
    p.scale(0.6, 0.6);
    drawPlug(p, pic.colour);
    p.restore();
}

// A product name in the shipped Roboto: the bold family name, then the light
// model name in the family's colour. The maker's logo is centred and underlined.
void drawLogo(QPainter& p, const Picture& pic, bool centred)
{
    QStringList parts = pic.text.split('|');
    QString name = parts.value(0);
    QString model = parts.value(1);
    qreal em = pic.height * (centred ? 0.62 : 0.78);
    // Leaves two pixels free at each side, matching the left margin used below.
    qreal room = pic.width - 4;
    QFont bold, light;
    qreal gap = 0, nameWidth = 0, modelWidth = 0;
    // Both faces shrink together until name, gap and model fit on one line. The loop also ends
    // once the size is 6 or less, so a very long name can still run past the edge.
    for (;; em -= 1) {
        bold = roboto(QFont::Black, em);
        light = roboto(QFont::Light, em);
        gap = model.isEmpty() ? 0 : em * 0.3;
        nameWidth = QFontMetricsF(bold).horizontalAdvance(name);
        modelWidth = model.isEmpty() ? 0 : QFontMetricsF(light).horizontalAdvance(model);
        if (nameWidth + gap + modelWidth <= room || em <= 6)
            break;
    }
    QFontMetricsF metrics(bold);
    // Centres the capitals rather than the whole line height. In a picture 40 high with capitals
    // 22 high, the baseline is at 31 and the letters span 9 to 31.
    qreal baseline = (pic.height + metrics.capHeight()) / 2;
    qreal x = centred ? (pic.width - nameWidth) / 2 : 2;
    if (centred) {
        // Lifts the name to make room for the bar. At height 100 the baseline rises by 8, and the
        // bar starts 12 below it and is 6 thick.
        baseline -= pic.height * 0.08;
        p.setPen(Qt::NoPen);
        p.setBrush(pic.colour);
        p.drawRect(QRectF(x, baseline + pic.height * 0.12, nameWidth, qMax(2.0, pic.height * 0.06)));
    }
    p.setFont(bold);
    p.setPen(Qt::white);
    p.drawText(QPointF(x, baseline), name);
    if (!model.isEmpty()) {
        p.setFont(light);
        p.setPen(pic.colour);
        p.drawText(QPointF(x + nameWidth + gap, baseline), model);
    }
}

// Only the gradients and the centring follow the picture's size. Text positions and font sizes are
// fixed pixels, and the text is not shrunk to fit, so a small picture would cut it off.
void drawLogin(QPainter& p, const Picture& pic)
{
    QLinearGradient sky(0, 0, 0, pic.height);
    sky.setColorAt(0, QColor(0x1c, 0x24, 0x1e));
    sky.setColorAt(1, QColor(0x00, 0x00, 0x00));
    p.fillRect(QRectF(0, 0, pic.width, pic.height), sky);
    QRadialGradient glow(QPointF(pic.width / 2.0, 170), pic.width * 0.45);
    QColor centre = pic.colour;
    // About a quarter opaque in the middle and fading to nothing, so the glow tints the sky
    // already painted beneath it.
    centre.setAlpha(70);
    glow.setColorAt(0, centre);
    glow.setColorAt(1, Qt::transparent);
    p.fillRect(QRectF(0, 0, pic.width, pic.height), glow);
    QStringList lines = pic.text.split('|');
    QFont title = roboto(QFont::Black, 100);
    title.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    p.setFont(title);
    p.setPen(Qt::white);
    // The title sits on the bottom of its box, y = 190, and the subtitle starts at 196, so they
    // stay together if a font size changes.
    p.drawText(QRectF(0, 70, pic.width, 120), Qt::AlignHCenter | Qt::AlignBottom, lines.value(0));
    p.setFont(roboto(QFont::Light, 34));
    p.setPen(QColor(0xbb, 0xbb, 0xbb));
    p.drawText(QRectF(0, 196, pic.width, 50), Qt::AlignHCenter | Qt::AlignTop, lines.value(1));
}

// A chip with its pins: the firmware it holds.
void drawFirmware(QPainter& p, const Picture& pic)
{
    const QColor& c = pic.colour;
    p.setPen(Qt::NoPen);
    p.setBrush(c.darker(110));
    // The drawing uses fixed pixels and reaches about x = 28 and y = 19, so the table must give it
    // at least that much room. The pins start at 8, 12, 16, 20 and 24.
    for (int i = 0; i < 5; ++i) {
        p.drawRect(QRectF(8 + i * 4, 1, 2, 3));
        p.drawRect(QRectF(8 + i * 4, 16, 2, 3));
    }
    p.setPen(QPen(c, 1));
    p.setBrush(QColor(0x1e, 0x2e, 0x1e));
    // The half-pixel position puts the one-pixel outline exactly on a pixel row or column (5.5
    // covers 5 to 6), so it stays sharp instead of blurring over two.
    p.drawRoundedRect(QRectF(5.5, 4.5, 22, 11), 1.5, 1.5);
    p.setFont(roboto(QFont::Bold, 9));
    p.setPen(c.lighter(130));
    p.drawText(QRectF(6, 5, 22, 11), Qt::AlignCenter, QStringLiteral("FW"));
}

void drawSign(QPainter& p, const Picture& pic, bool success)
{
    p.setPen(Qt::NoPen);
    p.setBrush(pic.colour);
    p.drawEllipse(QRectF(1.5, 1.5, pic.width - 3, pic.height - 3));
    p.setPen(QPen(Qt::white, pic.width / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // The mark lies on a grid of 40 units taken from the width alone, so it is centred only in a
    // square picture. At a width of 80 the tick runs (22, 42), (35, 55), (58, 28).
    qreal u = pic.width / 40.0;
    if (success) {
        p.drawPolyline(QPolygonF({{11 * u, 21 * u}, {17.5 * u, 27.5 * u}, {29 * u, 14 * u}}));
    } else {
        p.drawLine(QPointF(13.5 * u, 13.5 * u), QPointF(26.5 * u, 26.5 * u));
        p.drawLine(QPointF(26.5 * u, 13.5 * u), QPointF(13.5 * u, 26.5 * u));
    }
}

// "More" opens downwards, "Less" folds up.
void drawChevron(QPainter& p, const Picture& pic, bool down)
{
    qreal w = pic.width, h = pic.height;
    qreal top = h * 0.25, bottom = h * 0.75;
    p.setPen(QPen(pic.colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Swapping top and bottom flips the same shape. In a 20 x 20 picture the downward one runs (6,
    // 5), (10, 15), (14, 5).
    p.drawPolyline(QPolygonF({{w * 0.3, down ? top : bottom}, {w / 2, down ? bottom : top},
                              {w * 0.7, down ? top : bottom}}));
}

void drawTriangle(QPainter& p, const Picture& pic, bool down)
{
    qreal w = pic.width, h = pic.height;
    qreal top = h * 0.15, bottom = h * 0.85;
    p.setPen(Qt::NoPen);
    p.setBrush(pic.colour);
    // In a 20 x 20 picture the downward triangle has corners (5, 3), (15, 3) and (10, 17).
    p.drawPolygon(QPolygonF({{w * 0.25, down ? top : bottom}, {w * 0.75, down ? top : bottom},
                             {w / 2, down ? bottom : top}}));
}

void drawBolt(QPainter& p, const Picture& pic)
{
    // The outline is given on a 36 x 39 grid and stretched separately along each axis, so it fills
    // a picture of any proportions.
    qreal u = pic.width / 36.0, v = pic.height / 39.0;
    QPolygonF bolt;
    for (QPointF q : {QPointF(21, 1), QPointF(6, 22), QPointF(16, 22), QPointF(12, 38), QPointF(30, 14),
                      QPointF(19, 14), QPointF(25, 1)})
        bolt << QPointF(q.x() * u, q.y() * v);
    p.setPen(QPen(pic.colour.darker(140), 1, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
    p.setBrush(pic.colour);
    p.drawPolygon(bolt);
}

using DeviceDrawing = std::function<void(Canvas&, const QColor&, const QString&)>;

// Picks the drawing by its exact, case-sensitive name. For an unknown name it paints nothing and
// returns false, which main() reports as an error.
bool draw(QPainter& p, const Picture& pic)
{
    // Built on the first call and kept for the later ones. A new device picture needs only a
    // function of this signature and an entry here.
    static const std::map<QString, DeviceDrawing> devices = {
        {QStringLiteral("amp"), drawAmp},
        {QStringLiteral("rack"), drawRack},
        {QStringLiteral("floor"), drawFloor},
        {QStringLiteral("controller"), drawController},
        {QStringLiteral("desktop"), drawDesktop},
        {QStringLiteral("receiver"), drawReceiver},
        {QStringLiteral("transmitter"), drawTransmitter},
        {QStringLiteral("midibox"), drawMidiBox},
    };
    const QString& d = pic.drawing;
    auto device = devices.find(d);
    if (device != devices.end()) {
        // Device drawings get the 100-unit canvas; the others start from the picture's own pixels.
        Canvas canvas(p, pic.width, pic.height);
        device->second(canvas, pic.colour, pic.text);
    } else if (d == QLatin1String("nodevice")) {
        drawNoDevice(p, pic);
    } else if (d == QLatin1String("logo") || d == QLatin1String("maker")) {
        // Paired names share one function, and the comparison gives the flag that tells them
        // apart.
        drawLogo(p, pic, d == QLatin1String("maker"));
    } else if (d == QLatin1String("login")) {
        drawLogin(p, pic);
    } else if (d == QLatin1String("firmware")) {
        drawFirmware(p, pic);
    } else if (d == QLatin1String("success") || d == QLatin1String("failure")) {
        drawSign(p, pic, d == QLatin1String("success"));
    } else if (d == QLatin1String("more") || d == QLatin1String("less")) {
        drawChevron(p, pic, d == QLatin1String("more"));
    } else if (d == QLatin1String("arrowdown") || d == QLatin1String("arrowup")) {
        drawTriangle(p, pic, d == QLatin1String("arrowdown"));
    } else if (d == QLatin1String("bolt")) {
        drawBolt(p, pic);
    } else {
        return false;
    }
    return true;
}

// Appends the rows in order and stops at the first bad one. Rows read before it stay in
// `pictures`, so the list must not be used after a false return.
bool readTable(const QString& path, QList<Picture>& pictures)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "make_pictures: cannot read %s\n", qPrintable(path));
        return false;
    }
    QTextStream in(&file);
    // The counter also advances on skipped lines, so error messages give the line's true place in
    // the file.
    for (int number = 1; !in.atEnd(); ++number) {
        QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        Picture pic;
        bool wide = false, high = false;
        // With fewer than five fields the flags stay false, so a short line ends in the same error
        // as a bad number.
        if (fields.size() >= 5) {
            pic.file = fields[0];
            pic.width = fields[1].toInt(&wide);
            pic.height = fields[2].toInt(&high);
            pic.drawing = fields[3];
            pic.colour = QColor(fields[4]);
            // Everything after the colour is text. Runs of spaces in it become one, and without
            // further fields it is empty.
            pic.text = fields.mid(5).join(' ');
        }
        // The size limit bounds the image's memory, and a name with '/' is refused because files
        // go directly into OUT_DIR.
        if (!wide || !high || pic.width < 1 || pic.height < 1 || pic.width > 4096 || pic.height > 4096
            || !pic.colour.isValid() || pic.file.contains('/')) {
            std::fprintf(stderr, "%s:%d: expected \"file width height drawing colour [text]\"\n",
                         qPrintable(path), number);
            return false;
        }
        pictures << pic;
    }
    return true;
}

// True means the file now holds `data`, whether or not it had to be written. A file that cannot be
// opened, such as on the first run, counts as changed.
bool writeIfChanged(const QString& path, const QByteArray& data)
{
    QFile old(path);
    if (old.open(QIODevice::ReadOnly) && old.readAll() == data)
        return true;
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // or short write leaves the old picture in place.
    QSaveFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(data) == data.size() && out.commit();
}

} // namespace

int main(int argc, char** argv)
{
    // Drawing needs no display; the offscreen platform still has the font machinery.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must follow the platform setting, which is read here, and come before the fonts, which need
    // a running application object.
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: make_pictures TABLE FONT_DIR OUT_DIR\n");
        return 2;
    }
    // These are the weights the drawings ask for. Stopping when one is missing keeps Qt from
    // quietly substituting another face.
    for (const char* face : {"Black", "Bold", "Medium", "Regular", "Light"}) {
        QString font = args[2] + QStringLiteral("/Roboto-%1.ttf").arg(QLatin1String(face));
        if (QFontDatabase::addApplicationFont(font) < 0) {
            std::fprintf(stderr, "make_pictures: cannot load %s\n", qPrintable(font));
            return 1;
        }
    }
    QList<Picture> pictures;
    // The whole table is checked before anything is written, so a malformed line leaves every
    // picture untouched.
    if (!readTable(args[1], pictures))
        return 1;
    if (!QDir().mkpath(args[3])) {
        std::fprintf(stderr, "make_pictures: cannot make %s\n", qPrintable(args[3]));
        return 1;
    }
    for (const Picture& pic : pictures) {
        QImage image(pic.width, pic.height, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so what no drawing covers must be cleared first.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
        bool known = draw(painter, pic);
        // Finishes painting before the image is read or destroyed, on the error path as well.
        painter.end();
        if (!known) {
            std::fprintf(stderr, "make_pictures: %s: no drawing \"%s\"\n", qPrintable(pic.file),
                         qPrintable(pic.drawing));
            return 1;
        }
        QByteArray png;
        // The PNG is built in memory so that its bytes can be compared with the file already
        // there.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG")
            || !writeIfChanged(args[3] + '/' + pic.file, png)) {
            std::fprintf(stderr, "make_pictures: cannot write %s\n", qPrintable(pic.file));
            return 1;
        }
    }
    return 0;
}
