#pragma once

#include <QDoubleValidator>

// A decimal validator that takes both the full stop and the comma as the
// decimal separator and turns either into its locale's decimal point.
class NrDoubleValidator : public QDoubleValidator
{
    Q_OBJECT

public:
    explicit NrDoubleValidator(QObject* parent = nullptr);
    NrDoubleValidator(double bottom, double top, int decimals, QObject* parent = nullptr);

    State validate(QString& input, int& position) const override;
};
