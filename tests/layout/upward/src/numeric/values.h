// A module header the stand-in host reaches for.
#pragma once
