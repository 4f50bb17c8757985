// Medians, spreads and the result lines that `make bench` gathers into its
// table: result<TAB>figure<TAB>torvane<TAB>best peer<TAB>peer<TAB>ratio<TAB>spread.
#pragma once

#include <string>
#include <vector>

namespace uucp_bench {

// One figure measured in paired rounds: ours[i] and theirs[i] ran one
// after the other.
struct Paired {
  std::vector<double> ours;
  std::vector<double> theirs;
  void add(double a, double b) {
    ours.push_back(a);
    theirs.push_back(b);
  }
};

double median(std::vector<double> v);
// "low-high" of the values, three significant digits.
std::string range(std::vector<double> v);
std::string number(double v);

// The line for the table; the ratio is of the medians, the spread the
// lowest and highest ratio of a single round's pair.
std::string result_line(const std::string& figure, const std::string& peer, const Paired& p);

}  // namespace uucp_bench
