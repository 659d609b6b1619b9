// The parser's message texts and the host catalog (catalog/parser.tsv) say the same thing,
// so the log of a hosted step and of the parser's own tests cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "parser_messages.h"

using qor::host::ParserMessage;

TEST(ParserMessages, CatalogRowsMatchTheParserTexts) {
  std::ifstream in(PARSER_CATALOG);
  ASSERT_TRUE(in) << PARSER_CATALOG;
  std::map<int, std::pair<std::string, std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string set, number, severity, text;
    std::getline(ss, set, '\t');
    std::getline(ss, number, '\t');
    std::getline(ss, severity, '\t');
    std::getline(ss, text);
    if (set == "176") rows[std::stoi(number)] = {severity, text};
  }
  // Numbers 1 to 22, then the ones from 2400 on.
  ASSERT_EQ(rows.size(), 33u);
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 2400, 2401, 2402, 2403, 2404,
                2405, 2406, 2407, 2420, 2421, 2770}) {
    auto id = static_cast<ParserMessage>(n);
    EXPECT_EQ(rows[n].first, qor::host::parser_message_severity(id)) << n;
    EXPECT_EQ(rows[n].second, qor::host::parser_message_text(id)) << n;
  }
}

TEST(ParserMessages, ArgumentsFillTheMarkersInOrder) {
  EXPECT_EQ(qor::host::format_parser_message(ParserMessage::kOutOfRange, {"19", "NAMELEN=", "TOVARIN", "at least 20"}),
            "ERROR 176-3: The value 19 given for NAMELEN= in the TOVARIN statement is out of range: "
            "it must be at least 20.");
}
