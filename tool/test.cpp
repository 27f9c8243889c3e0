/*
 * Hands the inputs to run_batch with an output request of `none`; the batch's result is the exit
 * status.
 */
#include "test.h"

#include "core/batch.h"

namespace tool {

int run_test(const DecodeOptions& options, const Addon& addon) {
  BatchSettings settings = batch_settings(options);
  settings.command = "test";
  settings.verb = "tested";
  settings.report_ok = true;
  OutputRequest request;
  request.none = true;
  return run_batch(options.common.inputs, request, settings, addon);
}

}  // namespace tool
