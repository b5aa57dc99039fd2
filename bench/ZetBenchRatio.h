// A console reporter that also keeps each benchmark's time per iteration, so
// that a program can print "theirs / ours" ratios measured in the same run.
// With repetitions, the median of each benchmark's runs stands for it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ZetRatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration && medians_.count(run.run_name.str()) == 0)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.str()] = times_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // One line per {label, theirs, ours}; 0 when either did not run.
    void PrintRatios(const std::vector<std::vector<std::string>> &rows) const {
        for (const std::vector<std::string> &row : rows) {
            auto theirs = times_.find(row[1]), ours = times_.find(row[2]);
            const double ratio = theirs == times_.end() || ours == times_.end() || ours->second == 0
                                     ? 0.0
                                     : theirs->second / ours->second;
            printf("%s: %s / %s = %.2f\n", row[0].c_str(), row[1].c_str(), row[2].c_str(), ratio);
        }
    }

  private:
    std::map<std::string, double> times_, medians_;
};
