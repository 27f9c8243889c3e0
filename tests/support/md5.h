// The tool's MD5, shared with the tests.
#pragma once

#include "../../tool/md5.h"
