// Placeholder until this component lands.
#include "main/console.h"
