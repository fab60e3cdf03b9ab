// WebView2.h includes <EventToken.h> as the Windows SDK spells it; mingw-w64 ships it lower-case.
#include <eventtoken.h>
