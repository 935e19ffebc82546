#pragma once

// Maps a real value in a range onto 0..1 and back.
class NormalizationAlgorithm
{
public:
    virtual ~NormalizationAlgorithm();
    virtual double normalize(double value, double minimum, double maximum) const = 0;
    virtual double unnormalize(double normalized, double minimum, double maximum) const = 0;
};

class LinearNormalizationAlgorithm : public NormalizationAlgorithm
{
public:
    double normalize(double value, double minimum, double maximum) const override;
    double unnormalize(double normalized, double minimum, double maximum) const override;
};

// Values in decibels, normalised linearly in amplitude.
class VolumeNormalizationAlgorithm : public NormalizationAlgorithm
{
public:
    double normalize(double value, double minimum, double maximum) const override;
    double unnormalize(double normalized, double minimum, double maximum) const override;
};

class NormalizationAlgorithmFactory
{
public:
    enum NormalizationAlgorithmType
    {
        Linear = 0,
        Volume = 1
    };

    virtual ~NormalizationAlgorithmFactory();
    // A new algorithm that the caller owns; null for an unknown type.
    virtual NormalizationAlgorithm* create(int type);
};
