// mingw-w64 ships this header in lower case; WebView2.h includes it by its Windows name.
#pragma once
#include <eventtoken.h>
