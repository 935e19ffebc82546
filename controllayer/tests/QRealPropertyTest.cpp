/*
 * Tests a real-valued property that keeps its position in the range as a number from 0 to 1 and
 * derives value and texts from it. A normalisation algorithm maps between position and value, and
 * a table of printf-like formats turns the value into display text. The algorithms are checked
 * alone first, then signals, clamping, text input, formats and range changes through make(). Each
 * takeAll() also empties the recorder, so the next check sees just what happened since.
 */
#include "NormalizationAlgorithm.h"
#include "QRealProperty.h"
#include "support/SignalRecorder.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace {

// Shared by the tests here; at namespace scope it outlives the properties that are given its
// address.
NormalizationAlgorithmFactory factory;

// Builds an editable property without an undo stack, so setters act on the value directly.
std::unique_ptr<QRealProperty> make(double value, double minimum, double maximum,
                                    NormalizationAlgorithmFactory::NormalizationAlgorithmType type =
                                        NormalizationAlgorithmFactory::Linear,
                                    const QString& format = "%.1f")
{
    return std::make_unique<QRealProperty>("Level", value, minimum, maximum, true, "Level", format, type, &factory,
                                           nullptr, nullptr);
}

TEST(NormalizationTest, VolumeIsLinearInAmplitude)
{
    std::unique_ptr<NormalizationAlgorithm> volume(factory.create(NormalizationAlgorithmFactory::Volume));
    ASSERT_TRUE(volume);
    // Decibels become amplitudes first: -6 dB is 0.501187, -60 dB is 0.001 and 0 dB is 1, so the
    // position is (0.501187 - 0.001) / 0.999 = 0.500688.
    EXPECT_NEAR(volume->normalize(-6.0, -60.0, 0.0), 0.500688, 1e-6);
    // The way back: 0.5 * 0.999 + 0.001 = 0.5005, and 20 * log10(0.5005) is about -6.0119.
    EXPECT_NEAR(volume->unnormalize(0.5, -60.0, 0.0), -6.011918, 1e-6);
    EXPECT_NEAR(volume->unnormalize(0.0, -60.0, 0.0), -60.0, 1e-9);
    EXPECT_NEAR(volume->unnormalize(1.0, -60.0, 0.0), 0.0, 1e-9);

    std::unique_ptr<NormalizationAlgorithm> linear(factory.create(NormalizationAlgorithmFactory::Linear));
    ASSERT_TRUE(linear);
    EXPECT_DOUBLE_EQ(linear->normalize(25.0, 0.0, 100.0), 0.25);
    // A quarter of the way through a span of 20 from -10: -10 + 0.25 * 20 = -5.
    EXPECT_DOUBLE_EQ(linear->unnormalize(0.25, -10.0, 10.0), -5.0);

    // A number that names no algorithm gives null, so callers need a fallback; the property's own
    // is linear.
    EXPECT_EQ(factory.create(2), nullptr);
    EXPECT_EQ(factory.create(-1), nullptr);
}

TEST(QRealPropertyTest, VolumeProperty)
{
    auto p = make(-6.0, -60.0, 0.0, NormalizationAlgorithmFactory::Volume);
    EXPECT_NEAR(p->normalizedValue(), 0.500688, 1e-6);
    // The value is computed back from the stored position, hence the tolerance instead of an exact
    // match.
    EXPECT_NEAR(p->value(), -6.0, 1e-9);
    p->setNormalizedValue(0.5);
    EXPECT_NEAR(p->value(), -6.011918, 1e-6);
    EXPECT_EQ(p->string(), "-6.0");
}

TEST(QRealPropertyTest, LinearValueSignalsAndClamping)
{
    auto p = make(0.0, 0.0, 100.0);
    SignalRecorder r(p.get());
    p->setValue(50.0);
    // The comparison is ordered, so it fixes the sequence as well as the set: the position is
    // announced first and the value last.
    EXPECT_EQ(r.takeAll(), (QStringList{"normalizedValueChanged", "changed", "displayValueChanged", "stringChanged",
                                        "valueChanged"}));
    EXPECT_DOUBLE_EQ(p->normalizedValue(), 0.5);
    EXPECT_DOUBLE_EQ(p->value(), 50.0);
    EXPECT_EQ(p->string(), "50.0");
    // 150 of 0..100 would be position 1.5; it is held at 1.0 and reads back as 100.
    p->setValue(150.0);
    EXPECT_DOUBLE_EQ(p->normalizedValue(), 1.0);
    EXPECT_DOUBLE_EQ(p->value(), 100.0);

    // Input and the position kept for it. NaN needs a case of its own because it compares false
    // with any bound, so plain range checks can let it through.
    const struct
    {
        double in;
        double stored;
    } clamps[] = {{1.5, 1.0}, {-0.2, 0.0}, {std::nan(""), 0.0}, {0.3, 0.3},
                  {std::numeric_limits<double>::infinity(), 1.0}, {-std::numeric_limits<double>::infinity(), 0.0}};
    for (const auto& c : clamps) {
        // Starting from 0.7 makes each row a real change; otherwise NaN after -0.2 would pass just
        // because 0.0 was already there.
        p->setNormalizedValue(0.7);
        p->setNormalizedValue(c.in);
        EXPECT_DOUBLE_EQ(p->normalizedValue(), c.stored) << c.in;
    }
}

TEST(QRealPropertyTest, FuzzyEqualValueIsNoChangeButLevelsActing)
{
    auto p = make(50.0, 0.0, 100.0);
    SignalRecorder r(p.get());
    // A difference of 1e-15 near 0.5 is far below the relative precision of the fuzzy comparison,
    // so nothing is announced.
    p->setNormalizedValue(0.5 + 1e-15);
    EXPECT_TRUE(r.takeAll().isEmpty());
    p->setNormalizedValue(1e-13); // near zero: both count as null only when both are
    EXPECT_FALSE(r.takeAll().isEmpty());
    p->setNormalizedValue(0.0);
    EXPECT_TRUE(r.takeAll().isEmpty());

    p->setActing(true);
    EXPECT_EQ(r.takeAll(), (QStringList{"actingChanged"}));
    // Setting the flag alone doesn't count as a change of the value; what was recorded at the last
    // change is still "not acting".
    EXPECT_FALSE(p->actingAtLastChange());
    p->setNormalizedValue(0.0);
    // The position is equal, but the acting flag differs from the one recorded with the last
    // change. The write therefore goes through to record it, and announces the flag without any
    // value signal.
    EXPECT_EQ(r.takeAll(), (QStringList{"actingChanged"}));
    EXPECT_TRUE(p->actingAtLastChange());
    p->setActing(true);
    EXPECT_TRUE(r.takeAll().isEmpty());
}

// With minimum equal to maximum the usual formula would divide by zero. The position then tells
// just the side: 6 is above and gives 1, while 4 and 5 give 0; value() is 5 in each case.
TEST(QRealPropertyTest, EqualBoundsDoNotLeaveTheRange)
{
    auto p = make(5.0, 5.0, 5.0);
    const struct
    {
        double value;
        double stored;
    } cases[] = {{6.0, 1.0}, {4.0, 0.0}, {5.0, 0.0}};
    for (const auto& c : cases) {
        p->setNormalizedValue(0.5);
        p->setValue(c.value);
        EXPECT_DOUBLE_EQ(p->normalizedValue(), c.stored) << c.value;
        EXPECT_DOUBLE_EQ(p->value(), 5.0);
    }
}

TEST(QRealPropertyTest, TextInput)
{
    auto p = make(10.0, 0.0, 100.0);
    SignalRecorder r(p.get());
    // Text that isn't a number, the empty one included, leaves the value alone, while a number
    // outside the range is clamped like any other value.
    p->setString("loud");
    p->setString("");
    EXPECT_TRUE(r.takeAll().isEmpty());
    EXPECT_DOUBLE_EQ(p->value(), 10.0);
    p->setString("250");
    EXPECT_DOUBLE_EQ(p->value(), 100.0);
    p->setString("12.5");
    EXPECT_DOUBLE_EQ(p->value(), 12.5);
    EXPECT_EQ(p->string(), "12.5");
}

TEST(QRealPropertyTest, DisplayFormatTable)
{
    // The constructor's one row formats the value itself, up to one unit past the maximum.
    auto progress = make(0.4, 0.0, 1.0, NormalizationAlgorithmFactory::Linear, "%.0f %%");
    // The factor of this row is 1, so 0.4 is rounded as it is and doesn't become 40 %.
    EXPECT_EQ(progress->displayValue(), "0 %");
    progress->setValue(1.0);
    EXPECT_EQ(progress->displayValue(), "1 %");
    progress->setValue(0.5);
    // An entry is lower bound, upper bound, factor and format: 0.5 * 100 prints as 50 %. The upper
    // bound is 2.0 because it is exclusive and 1.0 must still fall inside.
    QList<QRealProperty::DisplayValueFormatEntry> percent{{0.0, 2.0, 100.0, "%.0f %%"}};
    progress->setDisplayValueFormat(percent);
    EXPECT_EQ(progress->displayValue(), "50 %");
    progress->setValue(1.0);
    EXPECT_EQ(progress->displayValue(), "100 %");

    auto level = make(0.0, -100.0, 100.0);
    // Both rows touch 0.0, and since lower bounds are inclusive and upper ones exclusive, it
    // belongs to the second. For the same reason 10.0 matches no row, and a value without a row
    // has an empty text.
    level->setDisplayValueFormat({{-100.0, 0.0, 1.0, "%.1f dB"}, {0.0, 10.0, 1.0, "+%.2f dB"}});
    const struct
    {
        double value;
        const char* text;
    } rows[] = {{-50.0, "-50.0 dB"}, {0.0, "+0.00 dB"}, {5.0, "+5.00 dB"}, {10.0, ""}, {50.0, ""}};
    for (const auto& row : rows) {
        level->setValue(row.value);
        EXPECT_EQ(level->displayValue(), row.text) << row.value;
    }

    SignalRecorder r(level.get());
    // The table isn't compared with the old one: even the same table announces the texts again,
    // but not the value.
    level->setDisplayValueFormat(level->displayValueFormat());
    EXPECT_EQ(r.takeAll(), (QStringList{"displayValueChanged", "stringChanged"}));
}

TEST(QRealPropertyTest, DisplayFormatsTakeOneDoubleOnly)
{
    // A valid format consumes exactly one double, with %% allowed as literal text. In printf-style
    // formatting a mismatch is undefined behaviour: %*f would take an extra int and %Lf a long
    // double. Three-digit widths and precisions are refused as well.
    const struct
    {
        const char* format;
        bool valid;
    } formats[] = {
        {"%.0f %%", true}, {"%f", true},      {"%+08.3e", true}, {"%lf", true},        {"%G", true},
        {"%s", false},     {"%d", false},     {"%n", false},     {"%.0f %.0f", false}, {"%*f", false},
        {"%Lf", false},    {"%100f", false},  {"%.100f", false}, {"text", false},      {"%", false},
        {"%.1f %", false}, {"%1$f", false},   {"%p", false},     {"%%", false},
    };
    for (const auto& f : formats) {
        EXPECT_EQ(QRealProperty::isValidDisplayValueFormat(f.format), f.valid) << f.format;
        // The constructor accepts a bad format without complaint; it shows up as an empty display
        // text.
        auto p = make(1.0, 0.0, 10.0, NormalizationAlgorithmFactory::Linear, f.format);
        if (!f.valid)
            EXPECT_EQ(p->displayValue(), "") << f.format;
        else
            EXPECT_FALSE(p->displayValue().isEmpty()) << f.format;
    }
}

TEST(QRealPropertyTest, RangeAndFlags)
{
    auto p = make(50.0, 0.0, 100.0);
    SignalRecorder r(p.get());
    p->setMaximum(100.0);
    p->setMaximum(200.0);
    EXPECT_EQ(r.takeAll(), (QStringList{"maximumChanged"}));
    // Position 0.5 of 0..200 is 100, so value() moved from 50 without valueChanged. Whoever keeps
    // a copy of the value has to follow the range signals too.
    EXPECT_DOUBLE_EQ(p->value(), 100.0); // the normalised value stays
    p->setMinimum(100.0);
    EXPECT_EQ(r.takeAll(), (QStringList{"minimumChanged"}));
    // 100 + 0.5 * (200 - 100) = 150.
    EXPECT_DOUBLE_EQ(p->value(), 150.0);

    p->setEditable(true);
    p->setEditable(false);
    p->setDisplayName("Level");
    p->setDisplayName("Gain");
    // The default moves with the range like the value: 50 of 0..100 is now 150 of 100..200, so
    // this call changes nothing and the next one gives the single signal.
    p->setDefaultValue(150.0);
    p->setDefaultValue(180.0);
    EXPECT_EQ(r.takeAll(), (QStringList{"editableChanged", "displayNameChanged", "defaultValueChanged"}));
    EXPECT_DOUBLE_EQ(p->defaultValue(), 180.0);
}

TEST(QRealPropertyTest, WithoutAnAlgorithmTheRangeIsLinear)
{
    // The constructor QML uses: no algorithm and no format, so values map linearly onto 0..1 and
    // the display text is empty.
    QRealProperty qml;
    EXPECT_EQ(qml.normalizationAlgorithm(), nullptr);
    EXPECT_DOUBLE_EQ(qml.maximum(), 1.0);
    EXPECT_TRUE(qml.editable());
    qml.setValue(0.25);
    EXPECT_DOUBLE_EQ(qml.normalizedValue(), 0.25);
    EXPECT_DOUBLE_EQ(qml.value(), 0.25);
    EXPECT_EQ(qml.displayValue(), "");

    // 7 names no algorithm, so the factory gives none and 5 of 0..10 lands at 0.5; the format
    // works regardless.
    QRealProperty unknown("X", 5.0, 0.0, 10.0, true, "X", "%.1f", 7, &factory, nullptr, nullptr);
    EXPECT_EQ(unknown.normalizationAlgorithm(), nullptr);
    EXPECT_DOUBLE_EQ(unknown.normalizedValue(), 0.5);
    EXPECT_EQ(unknown.displayValue(), "5.0");
}

} // namespace
