#pragma once

#include "QObjProperty.h"

#include <QList>
#include <memory>

class NormalizationAlgorithm;
class NormalizationAlgorithmFactory;

// A real number in a range, stored normalised to 0..1 through its algorithm.
// Changes made while the user holds the bound control (acting) merge into one
// undo step.
class QRealProperty : public QObjProperty
{
    Q_OBJECT
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(double minimum READ minimum NOTIFY minimumChanged)
    Q_PROPERTY(double maximum READ maximum NOTIFY maximumChanged)
    Q_PROPERTY(bool editable READ editable NOTIFY editableChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY displayNameChanged)
    Q_PROPERTY(QString displayValue READ displayValue NOTIFY displayValueChanged)
    Q_PROPERTY(QString string READ string WRITE setString NOTIFY stringChanged)
    Q_PROPERTY(double defaultValue READ defaultValue NOTIFY defaultValueChanged)
    Q_PROPERTY(double normalizedValue READ normalizedValue WRITE setNormalizedValue NOTIFY normalizedValueChanged)
    Q_PROPERTY(bool acting READ acting WRITE setActing NOTIFY actingChanged)

public:
    // One row of the display-format table: values in [lower, upper) are
    // multiplied by factor and formatted with format (one conversion of a double).
    struct DisplayValueFormatEntry
    {
        double lower;
        double upper;
        double factor;
        QString format;
    };

    explicit QRealProperty(QObject* parent = nullptr);
    QRealProperty(const QString& name, double value, double minimum, double maximum, bool editable,
                  const QString& displayName, const QString& displayValueFormat, unsigned long algorithmType,
                  NormalizationAlgorithmFactory* factory, QUndoStack* undoStack, QObject* parent);
    QRealProperty(const QString& name, double value, double minimum, double maximum, bool editable,
                  const QString& displayName, const QList<DisplayValueFormatEntry>& displayValueFormat,
                  unsigned long algorithmType, NormalizationAlgorithmFactory* factory, QUndoStack* undoStack,
                  QObject* parent);

    double value() const;
    void setValue(double value);
    double normalizedValue() const;
    // Clamps to 0..1 (NaN to 0); a fuzzy-equal value changes nothing.
    void setNormalizedValue(double normalized);
    // Stores without clamping or comparing, and announces.
    void setNormalizedValuePrivate(double normalized);

    double minimum() const;
    void setMinimum(double minimum);
    double maximum() const;
    void setMaximum(double maximum);
    bool editable() const;
    void setEditable(bool editable);
    QString displayName() const;
    void setDisplayName(const QString& displayName);
    QString displayValue() const;
    double defaultValue() const;
    void setDefaultValue(double value);
    bool acting() const;
    void setActing(bool acting);
    bool actingAtLastChange() const;

    std::shared_ptr<NormalizationAlgorithm> normalizationAlgorithm() const;

    // The value with one decimal.
    QString string() const;
    // Takes a number; any other text changes nothing.
    void setString(const QString& string);

    QList<DisplayValueFormatEntry> displayValueFormat() const;
    void setDisplayValueFormat(const QList<DisplayValueFormatEntry>& displayValueFormat);

    // Whether a format is one the display value will use: a printf format with
    // exactly one conversion of a double and nothing that reads further arguments.
    static bool isValidDisplayValueFormat(const QString& format);

signals:
    void valueChanged();
    void defaultValueChanged();
    void normalizedValueChanged();
    void minimumChanged();
    void maximumChanged();
    void editableChanged();
    void displayNameChanged();
    void displayValueChanged();
    void stringChanged();
    void actingChanged();

private:
    void connectSignals();
    double normalize(double value) const;
    double unnormalize(double normalized) const;

    std::shared_ptr<NormalizationAlgorithm> m_algorithm;
    double m_normalizedValue = 0.0;
    double m_normalizedDefaultValue = 0.0;
    double m_minimum = 0.0;
    double m_maximum = 1.0;
    bool m_editable = true;
    QString m_displayName;
    QList<DisplayValueFormatEntry> m_displayValueFormat;
    bool m_acting = false;
    bool m_actingAtLastChange = false;
};

class QRealPropertySetValueCommand
    : public QObjPropertyValueCommand<QRealProperty, double, &QRealProperty::setNormalizedValuePrivate>
{
public:
    using QObjPropertyValueCommand::QObjPropertyValueCommand;
    int id() const override;
    // Takes in a later change of the same property while the user is acting on it.
    bool mergeWith(const QUndoCommand* other) override;
};
