// The DETAILS output of EFFECT statements for the fixed design of a BY group: one group
// ConstructedEffectInfo with a subgroup per statement that asked for DETAILS, holding the
// statement's level list (MULTIMEMBER, COLLECTION), its settings (POLYNOMIAL, LAG factoids) and
// the tables of its kind. Runs after the ClassLevels table when NOPRINT is not given.
#include <algorithm>
#include <string>

#include "output/constructed_effect_tables.h"
#include "host/message_names.h"
#include "output/detail_tables.h"
#include "output/output_session.h"
#include "output/table_cells.h"

namespace {

// The texts of the standardization methods (MOMENTS, WMOMENTS, RANGE) and of what is
// standardized (CENTER, SCALE, CENTERSCALE), by their codes 1, 2 and 3.
constexpr std::int32_t kMethodTexts[] = {msg::kMomentsMethodText, msg::kWeightedMomentsMethodText,
                                         msg::kRangeMethodText};
constexpr std::int32_t kStandardizeTexts[] = {msg::kCenterStandardizeText, msg::kScaleStandardizeText,
                                              msg::kCenterScaleStandardizeText};

// Room of the level list: the labels joined by the delimiter, cut with "..." beyond it.
constexpr std::int32_t kValuesRoom = 253;
constexpr std::int32_t kWidestValuesDisplay = 50;

// The piece's column labels joined by its delimiter within the room: a first label longer than
// the room gives an empty text; a further label that does not fit ends the text with the
// delimiter and "...".
std::string level_values_text(const ConstructedEffect& piece) {
  std::string text;
  // Without columns or label arrays the text is empty, which makes write_level_info_table leave
  // out its Values column.
  if (piece.column_count <= 0 || piece.labels == nullptr || piece.label_lengths == nullptr) return text;
  // Reads a label by its stored length. A null label becomes an empty string and a negative length
  // counts as 0, so neither reaches the string constructor.
  auto label = [&](std::int32_t i) {
    const std::int32_t length = std::max(piece.label_lengths[i], 0);
    return std::string(piece.labels[i] != nullptr ? piece.labels[i] : "", piece.labels[i] != nullptr ? length : 0);
  };
  const std::string first = label(0);
  // A first label of exactly 253 characters is still accepted; one of 254 empties the whole text
  // rather than being cut.
  if (static_cast<std::int32_t>(first.size()) > kValuesRoom) return text;
  text = first;
  for (std::int32_t i = 1; i < piece.column_count; ++i) {
    const std::string next = label(i);
    // The room is measured before the delimiter is appended, hence the room - 1 in the test. With
    // 200 characters so far the room is 53: a next label of 51 is added, one of 52 ends the list
    // with "...".
    const std::int32_t room = kValuesRoom - static_cast<std::int32_t>(text.size());
    text += piece.delimiter;
    if (static_cast<std::int32_t>(next.size()) < room - 1) {
      text += next;
    } else {
      text += "...";
      break;
    }
  }
  return text;
}

void write_level_info_table(void* manager, const ConstructedEffect& piece) {
  // Only the multimember and collection kinds are sent here by write_statement_details, so
  // anything that is not multimember is treated as a collection.
  const bool multimember = piece.kind == kMultimember;
  const char* name = multimember ? "MMLevelInfo" : "CollectionLevelInfo";
  const std::int32_t title_message = multimember ? msg::kMultimemberLevelsTitle : msg::kCollectionLevelsTitle;
  void* title = detail_message_with(title_message, printed_name_of(piece));
  DetailTable table = begin_detail_table(manager, name, detail_message(msg::kLevelInfoHeading), title);
  // Both locals are bound to columns by address and read when the row is added. They must stay
  // alive, and values must not be changed after its data pointer is bound, until the table is
  // finished.
  std::int32_t levels = piece.column_count;
  std::string values = level_values_text(piece);
  add_detail_column(table, {detail_name_cell("Levels"), detail_type_cell(kTableColumnInt), buffer_cell(&levels)});
  if (!values.empty()) {
    add_detail_column(table, {detail_name_cell("Values"), detail_type_cell(kTableColumnChars),
                              int_cell(kTableAttrDisplayWidth, static_cast<std::int32_t>(values.size())),
                              buffer_cell(values.data())});
  }
  // WD follows the text length up to the display limit: a text of 12 characters gives 12, one of
  // 120 gives 50, and an empty one gives 0. The stored column width above is not limited this way.
  TableAttribute width[] = {
      detail_text_cell(kTableAttrDynamicName, "WD"),
      int_cell(kTableAttrDynamicValue, std::min(static_cast<std::int32_t>(values.size()), kWidestValuesDisplay))};
  // The dynamics are sent only when begin_detail_table produced a table object to receive them.
  if (table.table != nullptr) check_detail_status(send_object_message(table.table, nullptr, kTableOpSetDynamics, 2, width));
  bind_detail_table(table, "LevelInfo");
  add_detail_row(table);
  finish_detail_table(table);
}

// Dereferences piece.polynomial at once, so the caller must have checked it for null, as
// write_statement_details does.
void write_polynomial_details(void* manager, const ConstructedEffect& piece) {
  const PolynomialSettings& s = *piece.polynomial;
  void* title = detail_message_with(msg::kPolynomialDetailsTitle, printed_name_of(piece));
  void* factoid =
      begin_detail_factoid(manager, "PolynomialDetails", title, detail_message(msg::kPolynomialDetailsHeading));
  add_factoid_int(factoid, detail_message(msg::kVariableCountLabel), s.variable_count);
  add_factoid_int(factoid, detail_message(msg::kDegreeLabel), s.degree);
  // The maximum power gets a row only when it differs from the degree, since otherwise it would
  // repeat the row above.
  if (s.max_exponent != s.degree) add_factoid_int(factoid, detail_message(msg::kMaximumPowerLabel), s.max_exponent);
  add_factoid_int(factoid, detail_message(msg::kTermCountLabel), s.term_count);
  // A standardize code outside 1 to 3 drops both rows. Within that range an unknown method falls
  // back to code 3, the RANGE text, so both table indexes stay between 0 and 2.
  if (s.standardize >= 1 && s.standardize <= 3) {
    const std::int32_t method = s.method >= 1 && s.method <= 3 ? s.method : 3;
    add_factoid_text(factoid, detail_message(msg::kStandardizationMethodLabel),
                     detail_message(kMethodTexts[method - 1]));
    add_factoid_text(factoid, detail_message(msg::kStandardizationLabel),
                     detail_message(kStandardizeTexts[s.standardize - 1]));
  }
  finish_detail_factoid(factoid);
}

// Turns a position in the design's CLASS list into a name. A position outside the list becomes a
// null descriptor instead of an out-of-bounds read, and variable_name decides what text that
// gives.
void* class_variable_name(const DesignDescription& design, std::int32_t position) {
  const VariableDescriptor* descriptor =
      position >= 0 && position < design.class_count ? design.classes[position].descriptor : nullptr;
  const VariableName name = variable_name(descriptor);
  return detail_text(name.text, name.length);
}

// The period, lagged and within fields are positions among the CLASS variables, while designrole
// is a position among the continuous ones; mixing the two lists would print the name of a
// different variable. Like the polynomial writer, this needs a non-null settings pointer from its
// caller.
void write_lag_details(void* manager, const DesignDescription& design, const ConstructedEffect& piece) {
  const LagSettings& lag = *piece.lag;
  void* title = detail_message_with(msg::kLagDetailsTitle, printed_name_of(piece));
  void* factoid = begin_detail_factoid(manager, "LagInfo", title, detail_message(msg::kLagDetailsHeading));
  add_factoid_int(factoid, detail_message(msg::kLagCountLabel), lag.nlag);
  add_factoid_text(factoid, detail_message(msg::kPeriodVariableLabel), class_variable_name(design, lag.period));
  add_factoid_text(factoid, detail_message(msg::kLaggedVariableLabel), class_variable_name(design, lag.lagged));
  // An index outside the continuous variables, such as a negative one, leaves this row out,
  // whereas the period and lagged rows are written for any position.
  if (lag.designrole >= 0 && lag.designrole < design.continuous_count) {
    const VariableName role = variable_name(design.continuous[lag.designrole].descriptor);
    add_factoid_text(factoid, detail_message(msg::kDesignRoleVariableLabel), detail_text(role.text, role.length));
  }
  // A single within variable gets the plain label. Several get numbered labels from 1, so a count
  // of 2 gives numbers 1 and 2, and a count of 0 writes no row.
  if (lag.within_count == 1) {
    add_factoid_text(factoid, detail_message(msg::kWithinVariableLabel), class_variable_name(design, lag.within[0]));
  } else {
    for (std::int32_t j = 0; j < lag.within_count; ++j) {
      add_factoid_text(factoid, detail_message_with(msg::kNumberedWithinVariableLabel, j + 1),
                       class_variable_name(design, lag.within[j]));
    }
  }
  finish_detail_factoid(factoid);
}

// The knots table goes straight into the statement's subgroup, and the basis table into a nested
// BasisDetails group. That group must be open before the basis table is written and closed before
// returning, or later output would land inside it.
void write_spline_details(void* manager, const DesignDescription& design, std::int32_t index) {
  write_spline_knots_table(manager, &design, index);
  void* basis = open_detail_group(manager, detail_text("BasisDetails", 12),
                                  detail_message(msg::kBasisDetailsGroupLabel), nullptr);
  // Every basis other than the B-spline one takes the TPF table, so a new basis code would need
  // its own branch here.
  if (design.pieces[index].spline->basis == kBasisBSpline) {
    write_bspline_details_table(manager, &design, index);
  } else {
    write_tpf_spline_details_table(manager, &design, index);
  }
  close_detail_object(basis);
}

// Chooses the tables by the kind of piece. A kind whose settings pointer is null, or one not
// listed, writes nothing, and the caller's subgroup then stays empty.
void write_statement_details(void* manager, const DesignDescription& design, std::int32_t index) {
  const ConstructedEffect& piece = design.pieces[index];
  switch (piece.kind) {
    case kMultimember:
    case kCollection:
      write_level_info_table(manager, piece);
      break;
    case kSpline:
      if (piece.spline != nullptr) write_spline_details(manager, design, index);
      break;
    case kPolynomial:
      if (piece.polynomial == nullptr) break;
      write_polynomial_details(manager, piece);
      write_polynomial_scaling_table(manager, &design, index);
      break;
    case kLag:
      if (piece.lag == nullptr) break;
      write_lag_details(manager, design, piece);
      // The lag details come first in either case; show_levels only selects which of the two
      // design tables follows them.
      if (piece.lag->show_levels) write_lag_design_levels_table(manager, &design, index);
      else write_lag_design_table(manager, &design, index);
      break;
    default:
      break;
  }
}

// The first_piece test limits the output to one subgroup per statement: a further piece is passed
// over even when its details flag is set.
bool shows_details(const ConstructedEffect& piece) { return piece.first_piece != 0 && piece.details != 0; }

}  // namespace

void write_constructed_effect_tables(TableManager* table_manager, DesignDescription* design) {
  void* manager = table_manager;
  if (manager == nullptr || design == nullptr || design->pieces == nullptr) return;
  const ConstructedEffect* pieces = design->pieces;
  // Checked before the outer group is opened, so that no empty group appears. With piece_count 0
  // the test holds as well and the function returns.
  if (std::none_of(pieces, pieces + design->piece_count, shows_details)) return;
  // The length passed with a literal name must match it, here 21 characters; renaming the group
  // means changing both.
  void* group = open_detail_group(manager, detail_text("ConstructedEffectInfo", 21),
                                  detail_message(msg::kConstructedEffectInfoLabel), nullptr);
  // Groups nest, so each subgroup is closed before the next one opens, and the outer group is
  // closed last. The index i is passed on because the spline, polynomial and lag tables look the
  // piece up in the design again.
  for (std::int32_t i = 0; i < design->piece_count; ++i) {
    if (!shows_details(pieces[i])) continue;
    const VariableName name = printed_name_of(pieces[i]);
    void* subgroup = open_detail_group(manager, detail_text(name.text, name.length), nullptr, "ConstructedEffect");
    write_statement_details(manager, *design, i);
    close_detail_object(subgroup);
  }
  close_detail_object(group);
}
