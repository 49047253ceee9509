#include "MonitorMemo.h"
