/*
 * Reduces repeated measurements to medians and ranges and formats them as a tab-separated line. In
 * result_line the ratio comes from the two medians but the spread from round-by-round ratios, so
 * the ratio need not be the middle of the spread.
 */
#include "bench/uucp/figures.h"

#include <algorithm>
#include <cstdio>

namespace uucp_bench {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // The values 1, 2, 4, 8 give (2 + 4) / 2 = 3.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

std::string range(std::vector<double> v) {
  if (v.empty()) return "-";
  auto [low, high] = std::minmax_element(v.begin(), v.end());
  return number(*low) + "-" + number(*high);
}

std::string result_line(const std::string& figure, const std::string& peer, const Paired& p) {
  double a = median(p.ours), b = median(p.theirs);
  std::vector<double> ratios;
  // Rounds where the peer scored zero give no ratio; if none is left, the spread stays "-".
  for (size_t i = 0; i < p.ours.size() && i < p.theirs.size(); ++i)
    if (p.theirs[i] > 0) ratios.push_back(p.ours[i] / p.theirs[i]);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2f", b > 0 ? a / b : 0.0);
  char spread[64] = "-";
  if (!ratios.empty()) {
    auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::snprintf(spread, sizeof spread, "%.2f-%.2f (%zu rounds)", *low, *high, ratios.size());
  }
  return "result\t" + figure + "\t" + number(a) + "\t" + peer + "\t" + number(b) + "\t" + ratio + "\t" + spread;
}

}  // namespace uucp_bench
