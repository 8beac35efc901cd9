// bench/table.h - the cells of the benchmark's tables: medians over runs
// and numbers printed so that a missing value shows as "-".
#pragma once
#include <string>
#include <vector>

// "-" for NaN; no decimals from 100 on, two below.
std::string benchCell(double value);

// The median of the values that are not NaN; NaN when none is.
double benchMedian(std::vector<double> values);
