// A host file seen as a ByteSource, each operation one call of the host's
// file layer.
#pragma once

#include "common/byte_source.h"
#include "zova/host_table.h"

ByteSource host_file_source(HostFile file);
