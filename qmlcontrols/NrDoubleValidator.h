#pragma once

#include <QDoubleValidator>

// A decimal validator that takes both the full stop and the comma as the
// decimal separator and turns either into its locale's decimal point.
class NrDoubleValidator : public QDoubleValidator
{
    Q_OBJECT
    // The locale by name, as QML's DoubleValidator offers it.
    Q_PROPERTY(QString locale READ localeName WRITE setLocaleName NOTIFY localeNameChanged)

public:
    explicit NrDoubleValidator(QObject* parent = nullptr);
    NrDoubleValidator(double bottom, double top, int decimals, QObject* parent = nullptr);

    QString localeName() const;
    void setLocaleName(const QString& name);

    State validate(QString& input, int& position) const override;

signals:
    void localeNameChanged();
};
