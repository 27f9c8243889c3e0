/*
 * Plans the output of each input, runs the plans on a small set of threads, and folds the results
 * into one exit status. Planning comes first and can refuse the whole batch before any input runs.
 * The workers share an atomic index, one result slot per plan and the progress display, and are
 * joined before the results are counted.
 */
#include "core/batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/interrupt.h"
#include "core/progress.h"
#include "core/tree.h"

namespace tool {

int run_batch(const std::vector<std::string>& inputs, const OutputRequest& request,
              const BatchSettings& options, const Addon& addon) {
  std::string error;
  std::vector<Plan> plans;
  TreeInputs given;
  if (options.recursive) {
    given = expand_folders(inputs);
  } else {
    for (const std::string& input : inputs) given.inputs.push_back(PlanInput{input, "", ""});
  }
  OutputRequest planned = request;
  planned.tree = given.folders > 0;
  const int refused = plan_outputs(given.inputs, planned, &plans, &error);
  if (refused != 0) {
    print_error_line("zova-alac: " + error);
    if (refused == 2)
      print_error_line(std::string("Try 'zova-alac ") + options.command + " --help'.");
    return refused;
  }
  const bool show = !options.quiet && isatty(STDERR_FILENO) != 0;
  // One slot per plan, written only by the thread that claimed it. The element is char because
  // vector<bool> packs neighbours into shared bytes, which threads could not write independently.
  std::vector<char> ok(plans.size(), 0);
  std::atomic<bool> unrepresentable{false};
  const size_t skipped = static_cast<size_t>(
      std::count_if(plans.begin(), plans.end(), [](const Plan& plan) { return plan.skip; }));
  {
    Progress progress(show, plans.size() - skipped);
    progress.set_not_run(skipped, given.passed_over);
    std::atomic<size_t> next{0};
    const auto work = [&] {
      // The atomic increment hands each index to one thread. After an interrupt the claimed plan
      // and those not yet claimed keep 0, so the batch does not return 0.
      for (size_t i = next++; i < plans.size(); i = next++) {
        if (interrupt_requested()) return;
        if (plans[i].skip) {
          ok[i] = 1;
          continue;
        }
        Failure failure;
        std::string md5;
        if (plans[i].error.empty()) {
          // An exception leaving a thread's function would end the process; caught here, it
          // becomes the failure of this input alone.
          try {
            if (options.run_input) {
              ok[i] = options.run_input(plans[i], &progress, &failure);
            } else {
              InputJob job(options.job, addon, &progress);
              ok[i] = job.run(plans[i], &failure);
              md5 = job.md5();
            }
          } catch (const std::exception& e) {
            failure.reason = e.what();
          }
        } else {
          failure.reason = plans[i].error;
        }
        if (!ok[i]) {
          if (failure.unrepresentable) unrepresentable = true;
          print_error_line("zova-alac: " + plans[i].input + ": " + failure_text(failure));
          continue;
        }
        // With the PCM on standard output, the digest goes to standard error.
        if (options.job.md5 && plans[i].output == "-")
          print_error_line(md5 + "  " + plans[i].input);
        else if (options.job.md5)
          print_output_line(md5 + "  " + plans[i].input);
        if (options.report_ok && !options.quiet) print_output_line(plans[i].input + ": ok");
      }
    };
    // The calling thread works too, so the pool gets one thread fewer: 4 jobs and 3 plans give 2
    // pool threads plus the caller.
    const size_t threads = std::min<size_t>(options.jobs, plans.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    progress.stop();
    if (!interrupt_requested())
      progress.print_summary(static_cast<size_t>(std::count(ok.begin(), ok.end(), 0)),
                             options.verb);
  }
  // This outranks ordinary failures: one such input makes the status 2 even when others failed for
  // different reasons.
  if (unrepresentable) return 2;
  return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; }) ? 0 : 1;
}

}  // namespace tool
