/*
 * Maps values between a range and 0..1, either linearly or through the amplitude behind a decibel
 * value. In both classes the two methods undo one another for the same range, whose ends must
 * differ because its width is the divisor. The factory picks the class by number.
 */
#include "NormalizationAlgorithm.h"

#include <cmath>

namespace {
double amplitude(double decibels)
{
    return std::pow(10.0, decibels / 20.0);
}
}

NormalizationAlgorithm::~NormalizationAlgorithm() = default;

double LinearNormalizationAlgorithm::normalize(double value, double minimum, double maximum) const
{
    return (value - minimum) / (maximum - minimum);
}

double LinearNormalizationAlgorithm::unnormalize(double normalized, double minimum, double maximum) const
{
    return normalized * (maximum - minimum) + minimum;
}

double VolumeNormalizationAlgorithm::normalize(double value, double minimum, double maximum) const
{
    const double low = amplitude(minimum);
    // From -20 to 20 dB the amplitudes run from 0.1 to 10, so 0 dB (amplitude 1) gives 0.9 / 9.9,
    // about 0.09, where the linear mapping gives 0.5.
    return (amplitude(value) - low) / (amplitude(maximum) - low);
}

double VolumeNormalizationAlgorithm::unnormalize(double normalized, double minimum, double maximum) const
{
    const double low = amplitude(minimum);
    return 20.0 * std::log10((amplitude(maximum) - low) * normalized + low);
}

NormalizationAlgorithmFactory::~NormalizationAlgorithmFactory() = default;

NormalizationAlgorithm* NormalizationAlgorithmFactory::create(int type)
{
    switch (type) {
    case Linear:
        return new LinearNormalizationAlgorithm;
    case Volume:
        return new VolumeNormalizationAlgorithm;
    default:
        return nullptr;
    }
}
