/*
 * Builds the batch settings and the output request from the decode options and leaves the work and
 * the exit status to run_batch.
 */
#include "decode.h"

#include "core/batch.h"

namespace tool {

int run_decode(const DecodeOptions& options, const Addon& addon) {
  BatchSettings settings = batch_settings(options);
  settings.command = "decode";
  settings.verb = "decoded";
  OutputRequest request{options.output, options.type, options.force, false};
  request.skip_existing = options.skip_existing;
  return run_batch(options.common.inputs, request, settings, addon);
}

}  // namespace tool
