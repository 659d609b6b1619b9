// One self-contained HTML file of the table document: a header with the program file and the
// date, a section per step (its data set, its NOTE/WARNING/ERROR lines) and BY group, tables
// with caption, headings, spanning headers and rules between rows, factoids as label/value
// tables. Every text is escaped and made valid UTF-8, since labels and CLASS values come
// from user data.
#include "qor/host/tables/table_render.h"
#include "qor/host/utf8_text.h"
#include "table_layout.h"

namespace qor::tables {
namespace {

using qor::host::utf8_sequence_length;

// Walks the text one UTF-8 sequence at a time and escapes for element content and quoted attribute
// values alike. For example, "a<b" followed by a stray byte 0xFF becomes "a&lt;b" and the
// replacement mark U+FFFD.
std::string escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      // These three bytes are U+FFFD in UTF-8. Only one byte is skipped, so decoding tries again
      // at the very next byte and a valid character after a broken one is kept.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Multi-byte characters are copied whole, so the switch below sees single-byte characters
    // only.
    if (length > 1) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    char c = text[i++];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters other than tab and newline become a space, because HTML does not
        // allow most of them even as character references.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') out += ' ';
        else out += c;
    }
  }
  return out;
}

// Takes columns, cell texts, alignment and rules from lay_out_table and adds only markup and
// escaping. The layout's panels are not read here, so a wide table stays one HTML table, whereas
// the listing splits it.
void render_table(const DocTable& table, std::string& out) {
  TableLayout layout = lay_out_table(table, 1 << 20);
  out += "<table class=\"data\">\n<caption>" + escape(table.title) + "</caption>\n<thead>\n";
  // A colspan must be at least 1, so a table with no laid-out columns still gets valid heading
  // rows.
  std::string span = std::to_string(layout.columns.empty() ? 1 : layout.columns.size());
  for (const std::string& heading : table.headings) {
    out += "<tr><th class=\"span\" colspan=\"" + span + "\">" + escape(heading) + "</th></tr>\n";
  }
  if (!layout.spans.empty()) {
    out += "<tr>";
    // The spanning row must cover each column exactly once. With four columns and one span over
    // columns 1 to 2, it writes an empty cell, a cell with colspan 2 and an empty cell, which
    // makes four.
    for (int c = 0; c < static_cast<int>(layout.columns.size()); ++c) {
      const LaidOutSpan* over = nullptr;
      // A span is found by its first column only, and the last match wins if several start there.
      // The loop variable hides the string named span above.
      for (const LaidOutSpan& span : layout.spans) {
        if (span.first == c) over = &span;
      }
      if (over == nullptr) {
        out += "<th></th>";
        continue;
      }
      out += "<th class=\"spanning\" scope=\"colgroup\" colspan=\"" + std::to_string(over->last - over->first + 1) + "\">" +
             escape(*over->label) + "</th>";
      // Jumps to the last covered column, and the loop's ++c then moves past it. Without this the
      // covered columns would get extra cells and the row would be too wide.
      c = over->last;
    }
    out += "</tr>\n";
  }
  out += "<tr>";
  for (const LaidOutColumn& column : layout.columns) out += "<th scope=\"col\">" + escape(column.column->label) + "</th>";
  out += "</tr>\n</thead>\n<tbody>\n";
  // The row index is shared by table.rows, rule_before and each column's cells, so the layout must
  // hold one entry per table row in the same order.
  for (size_t row = 0; row < table.rows.size(); ++row) {
    out += layout.rule_before[row] ? "<tr class=\"rule\">" : "<tr>";
    for (const LaidOutColumn& column : layout.columns) {
      out += column.right ? "<td class=\"r\">" : "<td>";
      out += escape(column.cells[row]) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
  if (table.incomplete) out += "<p class=\"incomplete\">(table incomplete)</p>\n";
}

// Writes the items in document order and calls itself for groups, so groups may nest to any depth.
void render_items(const std::vector<DocItem>& items, std::string& out) {
  for (const DocItem& item : items) {
    if (const auto* table = std::get_if<DocTable>(&item.content)) {
      render_table(*table, out);
    } else if (const auto* factoid = std::get_if<DocFactoid>(&item.content)) {
      // A factoid is turned into a two-column table so that it shares the layout, formatting and
      // escaping of render_table. The surrounding div lets a style tell it from a real table.
      DocTable pairs;
      pairs.title = factoid->title;
      pairs.headings = factoid->headings;
      // These initialisers are positional, so a change to the order of DocColumn's members must be
      // followed here.
      pairs.columns = {DocColumn{"Label", "", "", false, "$.", false, false, 0},
                       DocColumn{"Value", "", "", true, "BEST12.", false, false, 0}};
      for (const DocFactoidRow& row : factoid->rows) pairs.rows.push_back({row.label, row.value});
      out += "<div class=\"factoid\">\n";
      render_table(pairs, out);
      out += "</div>\n";
    } else if (const auto* group = std::get_if<DocGroup>(&item.content)) {
      out += "<section class=\"group\">\n<h4>" + escape(group->label.empty() ? group->name : group->label) + "</h4>\n";
      render_items(group->items, out);
      out += "</section>\n";
    } else {
      // Whatever is not a table, factoid or group must be a note. A new kind of item without its
      // own branch would make std::get throw std::bad_variant_access.
      out += "<p class=\"note\">" + escape(std::get<DocNote>(item.content).text) + "</p>\n";
    }
  }
}

constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:1em}"
    "table{border-collapse:collapse;margin:0.5em 0 1.5em}"
    "caption{font-weight:bold;text-align:left;padding:0.2em 0;white-space:nowrap}"
    "th,td{border:1px solid #bbb;padding:0.15em 0.5em}"
    "th{background:#eee}td.r{text-align:right}th.spanning{border-bottom:2px solid #888}"
    "tr.rule td{border-top:2px solid #888}"
    ".incomplete{color:#a00}"
    "header dl{display:grid;grid-template-columns:max-content auto;gap:0.1em 1em}header dd{margin:0}"
    "ul.log{list-style:none;padding:0;font-family:monospace}"
    "li.warning{color:#850}li.error{color:#a00;font-weight:bold}";

// Changes ASCII letters only and does not depend on the locale, so "WARNING" gives the class name
// "warning" everywhere.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

void add_html_data_set(std::string& data_sets, const std::string& data_set) {
  if (data_set.empty() || data_sets.find(data_set) != std::string::npos) return;
  // The separator is left out before the first name, so "A" and then "B" give "A, B".
  data_sets += (data_sets.empty() ? "" : ", ") + data_set;
}

// Leaves the body element open, so the steps and then kHtmlPageClose must follow. The header
// stands before all steps, so data_sets must be complete when this is called. Empty values get no
// line, and an empty program name falls back to a general title.
std::string render_html_page_open(const HtmlPage& page, const std::string& data_sets) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>" +
                    escape(page.program.empty() ? std::string("Procedure output") : page.program) + "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n";
  out += "<header>\n<h1>Procedure output</h1>\n<dl>\n";
  if (!page.program.empty()) out += "<dt>Program</dt><dd>" + escape(page.program) + "</dd>\n";
  if (!data_sets.empty()) out += "<dt>Data set</dt><dd>" + escape(data_sets) + "</dd>\n";
  if (!page.date.empty()) out += "<dt>Date</dt><dd>" + escape(page.date) + "</dd>\n";
  out += "</dl>\n</header>\n";
  return out;
}

// Leaves the section open for the log and the BY groups, and the caller ends it with
// kHtmlStepClose. The number is shown for procedure steps only: procedure X as the second one
// reads "X (step 2)", otherwise "X statement", or "Program text" when the procedure name is empty.
std::string render_html_step_open(const DocStep& step, int number) {
  const std::string heading = step.procedure_step    ? step.procedure + " (step " + std::to_string(number) + ")"
                              : step.procedure.empty() ? std::string("Program text")
                                                       : step.procedure + " statement";
  std::string out = "<section class=\"step\">\n<h2>" + escape(heading) + "</h2>\n";
  if (!step.data_set.empty()) out += "<p class=\"data-set\">Data set: " + escape(step.data_set) + "</p>\n";
  return out;
}

// A message as the log showed it, with its severity.
std::string render_html_log_entry(const DocLogEntry& entry) {
  // An entry with no severity, or with "TEXT", is shown without a prefix and styled as a note. Any
  // other severity gives both the class and the prefix, as in "WARNING: text".
  const bool plain = entry.severity.empty() || entry.severity == "TEXT";
  return "<li class=\"" + lower(plain ? std::string("note") : entry.severity) + "\">" +
         escape(plain ? entry.text : entry.severity + ": " + entry.text) + "</li>\n";
}

std::string render_html_by_group(const DocByGroup& group) {
  std::string out = "<section class=\"by-group\">\n";
  if (group.by) out += "<h3>" + escape(by_line_text(*group.by)) + "</h3>\n";
  render_items(group.items, out);
  out += "</section>\n";
  return out;
}

std::string render_html(const TableDocument& document) { return render_html(document, HtmlPage{}); }

// Goes through the steps twice: first to collect the data set names for the header, then to write
// the sections.
std::string render_html(const TableDocument& document, const HtmlPage& page) {
  std::string data_sets;
  for (const DocStep& step : document.steps) add_html_data_set(data_sets, step.data_set);
  std::string out = render_html_page_open(page, data_sets);
  int number = 0;
  for (const DocStep& step : document.steps) {
    // Only procedure steps advance the number, so a procedure, a statement and a procedure are
    // numbered 1, none and 2.
    out += render_html_step_open(step, step.procedure_step ? ++number : number);
    if (!step.log.empty()) {
      out += kHtmlLogOpen;
      for (const DocLogEntry& entry : step.log) out += render_html_log_entry(entry);
      out += kHtmlLogClose;
    }
    for (const DocByGroup& group : step.groups) out += render_html_by_group(group);
    out += kHtmlStepClose;
  }
  out += kHtmlPageClose;
  return out;
}

}  // namespace qor::tables
