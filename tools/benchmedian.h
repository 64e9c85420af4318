#pragma once

#include <algorithm>
#include <cmath>
#include <iterator>

// The middle figure of a benchmark's runs, the mean of the two middle ones for an even
// count; NaN (printed "nan") when no run gave a figure, so that an empty result never
// reads as a time of 0.
template <typename Values>
double median(Values values)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    const auto at = [&values](decltype(middle) index) { return *std::next(values.begin(), index); };
    return values.size() % 2 ? at(middle) : (at(middle - 1) + at(middle)) / 2;
}
