# Writes OUT, a C++ source holding the text of every catalog file in FILES (a ;-list),
# so the runner needs no catalog files at run time.
set(body "// Generated from platform/host/catalog/*.tsv at build time.\n#include <string_view>\nextern const std::string_view kCatalogTexts[];\nextern const int kCatalogTextCount;\nconst std::string_view kCatalogTexts[] = {\n")
set(count 0)
foreach(f ${FILES})
  file(READ ${f} text)
  string(APPEND body "R\"qorcatalog(${text})qorcatalog\",\n")
  math(EXPR count "${count} + 1")
endforeach()
string(APPEND body "\"\"};\nconst int kCatalogTextCount = ${count};\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
