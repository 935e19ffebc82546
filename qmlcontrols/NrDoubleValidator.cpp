#include "NrDoubleValidator.h"

NrDoubleValidator::NrDoubleValidator(QObject* parent)
    : QDoubleValidator(parent)
{
}

NrDoubleValidator::NrDoubleValidator(double bottom, double top, int decimals, QObject* parent)
    : QDoubleValidator(bottom, top, decimals, parent)
{
}

QString NrDoubleValidator::localeName() const
{
    return locale().name();
}

void NrDoubleValidator::setLocaleName(const QString& name)
{
    if (locale().name() == QLocale(name).name())
        return;
    setLocale(QLocale(name));
    emit localeNameChanged();
}

QValidator::State NrDoubleValidator::validate(QString& input, int& position) const
{
    // The base validates against its own locale, so that locale's point is the
    // one both separators become (the system's may differ from it).
    const QChar point = locale().decimalPoint();
    input.replace(QLatin1Char('.'), point);
    input.replace(QLatin1Char(','), point);
    return QDoubleValidator::validate(input, position);
}
