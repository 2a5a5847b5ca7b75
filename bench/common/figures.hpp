#pragma once
// A summary printed after every benchmark of a program has run: one line per figure, ours beside
// what it is measured against, their ratio, and the ratio's target with whether it was met.
#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace nusk_bench {

struct Figure {
  std::string name;
  double ours;       // in `unit`
  double beside;     // in `unit`
  const char* peer;  // what `beside` measures
  const char* unit;
  double target = 0;  // the ratio to stay within, if any
};

inline std::vector<Figure>& figures() {
  static std::vector<Figure> all;
  return all;
}

// Keeps the last figure of each name: a benchmark runs again while it sizes its iterations.
inline void record(Figure figure) {
  auto& all = figures();
  auto same =
      std::find_if(all.begin(), all.end(), [&](const Figure& f) { return f.name == figure.name; });
  if (same != all.end()) {
    *same = std::move(figure);
  } else {
    all.push_back(std::move(figure));
  }
}

inline void print_figures(const char* heading) {
  fmt::print("\n{}:\n", heading);
  fmt::print("{:<48} {:>12} {:>12}  {:<12} {:>7}  {}\n", "case", "ours", "beside", "", "ratio",
             "target");
  for (const Figure& f : figures()) {
    const double ratio = f.beside > 0 ? f.ours / f.beside : 0;
    fmt::print("{:<48} {:>9.3f} {:<2} {:>9.3f} {:<2} {:<12} {:>7.2f}  {}\n", f.name, f.ours, f.unit,
               f.beside, f.unit, f.peer, ratio,
               f.target > 0 ? fmt::format("at most {:.1f} ({})", f.target,
                                          ratio <= f.target ? "met" : "not met")
                            : std::string("-"));
  }
}

}  // namespace nusk_bench
