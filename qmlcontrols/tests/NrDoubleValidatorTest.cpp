/*
 * Checks that a validator rewrites either decimal separator to the one of its locale before
 * judging the number. validate takes the text by reference, so the tests look at the changed text
 * as well as the returned state. One test uses an environment variable to confirm the system
 * locale, and the default-locale test works under whichever locale the process has.
 */
#include "NrDoubleValidator.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace {

struct Case
{
    const char* validatorLocale; // empty: the validator's default (the system's)
    const char* input;
    const char* shown;
    QValidator::State state;
};

QString systemPoint()
{
    return QString(QLocale::system().decimalPoint());
}

} // namespace

TEST(NrDoubleValidatorTest, RunsUnderTheLocaleItsTestEntryNames)
{
    const QByteArray expected = qgetenv("NR_EXPECT_LOCALE");
    if (expected.isEmpty())
        GTEST_SKIP() << "run outside its ctest entry";
    EXPECT_EQ(QLocale::system().name().toStdString(),
              expected == "C" ? std::string("C") : expected.toStdString());
}

TEST(NrDoubleValidatorTest, EitherSeparatorBecomesTheValidatorsOwnDecimalPoint)
{
    // The range is 0 to 10 with three decimals, so 10.0005 fails on both counts. In 1,000.5 the
    // comma turns into a second point, which makes no number.
    const Case cases[] = {
        {"C", "1,5", "1.5", QValidator::Acceptable},
        {"C", "7,25", "7.25", QValidator::Acceptable},
        {"C", "1.5", "1.5", QValidator::Acceptable},
        {"C", "10.0005", "10.0005", QValidator::Invalid},
        {"de_DE", "1.5", "1,5", QValidator::Acceptable},
        {"de_DE", "7,25", "7,25", QValidator::Acceptable},
        {"de_DE", "7.25", "7,25", QValidator::Acceptable},
        {"de_DE", "10,0005", "10,0005", QValidator::Invalid},
        // A thousands separator and a decimal point end as two points.
        {"C", "1,000.5", "1.000.5", QValidator::Invalid},
    };
    for (const Case& c : cases) {
        NrDoubleValidator validator(0.0, 10.0, 3);
        validator.setNotation(QDoubleValidator::StandardNotation);
        validator.setLocale(QLocale(QLatin1String(c.validatorLocale)));
        QString text = QString::fromLatin1(c.input);
        int pos = text.size();
        EXPECT_EQ(validator.validate(text, pos), c.state) << c.validatorLocale << " " << c.input;
        EXPECT_EQ(text.toStdString(), c.shown) << c.validatorLocale << " " << c.input;
        // One character replaces one, so a cursor at the end stays at the end.
        EXPECT_EQ(pos, text.size());
    }
}

TEST(NrDoubleValidatorTest, DefaultLocaleFollowsTheSystem)
{
    NrDoubleValidator validator(0.0, 10.0, 3);
    const QString point = systemPoint();
    for (const char* input : {"1,5", "7.25"}) {
        QString text = QString::fromLatin1(input);
        int pos = 0;
        EXPECT_EQ(validator.validate(text, pos), QValidator::Acceptable) << input;
        // The expected point comes from the system, so the same check holds under a comma or a
        // point locale.
        EXPECT_EQ(text.count(point), 1) << input << " shown as " << text.toStdString();
    }
    QString tooFine = QStringLiteral("10.0005");
    int pos = 0;
    EXPECT_NE(validator.validate(tooFine, pos), QValidator::Acceptable);
}
