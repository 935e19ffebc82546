/*
 * Holds a real number as a position in 0..1 and derives the value, the default and the texts from
 * it on request. Setters for the value, the text and the position meet in setNormalizedValue,
 * which clamps, compares and then either pushes an undo command or stores directly. Both ways end
 * in setNormalizedValuePrivate, whose one signal fans out to the others. The two acting flags
 * decide whether a new command merges into the previous one, so the order in which they are
 * updated matters.
 */
#include "QRealProperty.h"

#include "NormalizationAlgorithm.h"

#include <QtGlobal>
#include <cmath>
#include <limits>

namespace {

// Qt's fuzzy comparison, with the null case it leaves to the caller.
bool fuzzyEqual(double a, double b)
{
    // qFuzzyCompare is relative to the smaller operand, so 0 and 1e-13 would count as different
    // without this test.
    if (qFuzzyIsNull(a) && qFuzzyIsNull(b))
        return true;
    return qFuzzyCompare(a, b);
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// At most two digits from i on.
int skipDigits(const QString& text, int i)
{
    // Counting goes on to a third digit just to detect it: 12f gives the index of f, 123 gives -1,
    // and no digit at all gives i back. This keeps width and precision in a format at 99 or less.
    int count = 0;
    while (i < text.size() && isDigit(text.at(i)) && count < 3) {
        ++i;
        ++count;
    }
    return count > 2 ? -1 : i;
}

} // namespace

QRealProperty::QRealProperty(QObject* parent)
    : QObjProperty(parent)
{
    connectSignals();
}

// The single format covers the whole range. Rows exclude their upper bound, so 1.0 is added to let
// the maximum itself match: a range of 0 to 10 gives the row [0, 11).
QRealProperty::QRealProperty(const QString& name, double value, double minimum, double maximum, bool editable,
                             const QString& displayName, const QString& displayValueFormat,
                             unsigned long algorithmType, NormalizationAlgorithmFactory* factory,
                             QUndoStack* undoStack, QObject* parent)
    : QRealProperty(name, value, minimum, maximum, editable, displayName,
                    QList<DisplayValueFormatEntry>{{minimum, maximum + 1.0, 1.0, displayValueFormat}},
                    algorithmType, factory, undoStack, parent)
{
}

QRealProperty::QRealProperty(const QString& name, double value, double minimum, double maximum, bool editable,
                             const QString& displayName, const QList<DisplayValueFormatEntry>& displayValueFormat,
                             unsigned long algorithmType, NormalizationAlgorithmFactory* factory,
                             QUndoStack* undoStack, QObject* parent)
    : QObjProperty(name, undoStack, parent)
    , m_minimum(minimum)
    , m_maximum(maximum)
    , m_editable(editable)
    , m_displayName(displayName)
    , m_displayValueFormat(displayValueFormat)
{
    // A number beyond int could turn into a known type when cast, so it is not passed on. Without
    // a factory, or when the factory returns null, m_algorithm stays empty and the range is
    // linear.
    if (factory && algorithmType <= static_cast<unsigned long>(std::numeric_limits<int>::max()))
        m_algorithm.reset(factory->create(static_cast<int>(algorithmType)));
    // Needs the range and the algorithm in place, so it comes after both. The initial value also
    // serves as the default.
    m_normalizedValue = normalize(value);
    m_normalizedDefaultValue = m_normalizedValue;
    connectSignals();
}

void QRealProperty::connectSignals()
{
    connect(this, &QRealProperty::normalizedValueChanged, this, &QObjProperty::changed);
    connect(this, &QRealProperty::normalizedValueChanged, this, &QRealProperty::displayValueChanged);
    connect(this, &QRealProperty::normalizedValueChanged, this, &QRealProperty::stringChanged);
    connect(this, &QRealProperty::normalizedValueChanged, this, &QRealProperty::valueChanged);
}

// Without an algorithm (a property made from QML, or a type the factory does
// not know) the range is taken as linear.
double QRealProperty::normalize(double value) const
{
    if (m_algorithm)
        return m_algorithm->normalize(value, m_minimum, m_maximum);
    return LinearNormalizationAlgorithm().normalize(value, m_minimum, m_maximum);
}

double QRealProperty::unnormalize(double normalized) const
{
    if (m_algorithm)
        return m_algorithm->unnormalize(normalized, m_minimum, m_maximum);
    return LinearNormalizationAlgorithm().unnormalize(normalized, m_minimum, m_maximum);
}

double QRealProperty::value() const
{
    return unnormalize(m_normalizedValue);
}

void QRealProperty::setValue(double value)
{
    // In a linear range of 0 to 10, 2.5 is stored as 0.25, while 12 becomes 1.2, is clamped to 1
    // and reads back as 10.
    setNormalizedValue(normalize(value));
}

double QRealProperty::normalizedValue() const
{
    return m_normalizedValue;
}

void QRealProperty::setNormalizedValue(double normalized)
{
    // A linear range whose ends both equal the value gives 0 / 0. NaN compares false with every
    // number, so it is replaced before the clamping.
    if (std::isnan(normalized))
        normalized = 0.0;
    normalized = qBound(0.0, normalized, 1.0);
    if (!fuzzyEqual(normalized, m_normalizedValue)) {
        // push() runs redo() and then may call mergeWith, all before the flag below is updated.
        if (QUndoStack* stack = undoStack())
            stack->push(new QRealPropertySetValueCommand(this, m_normalizedValue, normalized));
        else
            setNormalizedValuePrivate(normalized);
    }
    // Updated after the push on purpose: the first change after a press still sees false and
    // starts a new undo step, and the following ones see true and merge into it.
    if (m_acting != m_actingAtLastChange) {
        m_actingAtLastChange = m_acting;
        emit actingChanged();
    }
}

void QRealProperty::setNormalizedValuePrivate(double normalized)
{
    m_normalizedValue = normalized;
    emit normalizedValueChanged();
}

double QRealProperty::minimum() const
{
    return m_minimum;
}

void QRealProperty::setMinimum(double minimum)
{
    if (fuzzyEqual(minimum, m_minimum))
        return;
    m_minimum = minimum;
    emit minimumChanged();
}

double QRealProperty::maximum() const
{
    return m_maximum;
}

void QRealProperty::setMaximum(double maximum)
{
    if (fuzzyEqual(maximum, m_maximum))
        return;
    m_maximum = maximum;
    emit maximumChanged();
}

bool QRealProperty::editable() const
{
    return m_editable;
}

void QRealProperty::setEditable(bool editable)
{
    if (editable == m_editable)
        return;
    m_editable = editable;
    emit editableChanged();
}

QString QRealProperty::displayName() const
{
    return m_displayName;
}

void QRealProperty::setDisplayName(const QString& displayName)
{
    if (displayName == m_displayName)
        return;
    m_displayName = displayName;
    emit displayNameChanged();
}

QString QRealProperty::displayValue() const
{
    const double v = value();
    for (const DisplayValueFormatEntry& entry : m_displayValueFormat) {
        // The first matching row decides. With a row [1000, 20001), factor 0.001 and format %.1f
        // kHz, the value 1500 gives 1.5 kHz.
        if (entry.lower <= v && v < entry.upper) {
            // asprintf trusts its format, and one that asks for other arguments than the single
            // double would be undefined behaviour. Such a row gives an empty text, and later rows
            // are not tried.
            if (!isValidDisplayValueFormat(entry.format))
                return QString();
            return QString::asprintf(entry.format.toUtf8().constData(), v * entry.factor);
        }
    }
    return QString();
}

double QRealProperty::defaultValue() const
{
    return unnormalize(m_normalizedDefaultValue);
}

void QRealProperty::setDefaultValue(double value)
{
    // Only the default moves; the current value stays.
    const double normalized = normalize(value);
    if (fuzzyEqual(normalized, m_normalizedDefaultValue))
        return;
    m_normalizedDefaultValue = normalized;
    emit defaultValueChanged();
}

bool QRealProperty::acting() const
{
    return m_acting;
}

void QRealProperty::setActing(bool acting)
{
    // A press turns acting and actingAtLastChange from false, false into true, false. A release
    // after a change turns true, true into false, true. A repeated call with the same state passes
    // this test while the two differ, and brings the second flag level with the first.
    if (acting == m_acting && m_acting == m_actingAtLastChange)
        return;
    m_actingAtLastChange = m_acting;
    m_acting = acting;
    emit actingChanged();
}

bool QRealProperty::actingAtLastChange() const
{
    return m_actingAtLastChange;
}

std::shared_ptr<NormalizationAlgorithm> QRealProperty::normalizationAlgorithm() const
{
    // Shared, so a caller can keep the algorithm beyond the property's life. Null when the linear
    // fallback is in use.
    return m_algorithm;
}

QString QRealProperty::string() const
{
    return QString::number(value(), 'f', 1);
}

void QRealProperty::setString(const QString& string)
{
    bool ok = false;
    const double number = string.toDouble(&ok);
    if (ok)
        setNormalizedValue(normalize(number));
}

QList<QRealProperty::DisplayValueFormatEntry> QRealProperty::displayValueFormat() const
{
    return m_displayValueFormat;
}

void QRealProperty::setDisplayValueFormat(const QList<DisplayValueFormatEntry>& displayValueFormat)
{
    m_displayValueFormat = displayValueFormat;
    emit displayValueChanged();
    emit stringChanged();
}

bool QRealProperty::isValidDisplayValueFormat(const QString& format)
{
    // Accepts %5.1f dB and %.0f%%, which have one conversion each. Rejects %d, a second conversion
    // such as %f %f, and a lone % at the end.
    int conversions = 0;
    for (int i = 0; i < format.size(); ++i) {
        if (format.at(i) != QLatin1Char('%'))
            continue;
        ++i;
        if (i < format.size() && format.at(i) == QLatin1Char('%'))
            continue;
        // A star is not among the flags, so %*f, which would read its width from a further
        // argument, fails at the conversion letter.
        while (i < format.size() && QStringLiteral("-+ #0").contains(format.at(i)))
            ++i;
        i = skipDigits(format, i);
        if (i < 0)
            return false;
        if (i < format.size() && format.at(i) == QLatin1Char('.')) {
            i = skipDigits(format, i + 1);
            if (i < 0)
                return false;
        }
        // printf ignores a single l before these letters. L would read a long double and is
        // rejected below.
        if (i < format.size() && format.at(i) == QLatin1Char('l'))
            ++i;
        if (i >= format.size() || !QStringLiteral("fFeEgGaA").contains(format.at(i)))
            return false;
        ++conversions;
    }
    return conversions == 1;
}

int QRealPropertySetValueCommand::id() const
{
    // Any id other than -1 makes the stack offer a following command with the same id to
    // mergeWith.
    return 0;
}

bool QRealPropertySetValueCommand::mergeWith(const QUndoCommand* other)
{
    // An equal id does not prove the same class, so the type is checked before its fields are
    // read.
    const auto* next = dynamic_cast<const QRealPropertySetValueCommand*>(other);
    if (!next)
        return false;
    auto* mine = propertyAs<QRealProperty>();
    QObjProperty* theirs = next->property();
    // Two properties may share a path (same name under the same controller);
    // a merged step would redo one's value into the other.
    if (!mine || theirs != mine || mine->path() != theirs->path() || !mine->actingAtLastChange())
        return false;
    // The old value stays: 0.2 to 0.5 followed by 0.5 to 0.7 becomes 0.2 to 0.7, and one undo
    // returns to 0.2. On true the stack deletes the other command.
    m_newValue = next->m_newValue;
    return true;
}
