// Placeholder until this component lands.
#include "main/request_head.h"
