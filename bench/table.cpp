// bench/table.cpp - the cells of the benchmark's tables.
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

std::string benchCell(double value) {
    char text[32];
    if (std::isnan(value)) return "-";
    snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.2f", value);
    return text;
}

double benchMedian(std::vector<double> values) {
    auto missing = [](double v) { return std::isnan(v); };
    values.erase(std::remove_if(values.begin(), values.end(), missing), values.end());
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
