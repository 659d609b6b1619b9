// A room at the bottom that reaches the top: the check must name this line.
#pragma once
#include "entry/main.h"
