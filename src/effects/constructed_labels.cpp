// Column labels of the constructed-effect pieces from the BY group's levels: COLLECTION
// "x", "g:A"; SPLINE "1".."k" (or "x:1" with several variables; none for a SPLIT piece); LAG
// the lagged variable's level texts; a separate POLYNOMIAL piece one empty label. MULTIMEMBER
// labels come with its columns, those of a whole POLYNOMIAL statement with its terms.
#include <algorithm>
#include <cstring>
#include <string>

#include "effects/constructed_setup.h"
#include "levelize/constructed_effect_services.h"
#include "parse/text_utils.h"
#include "qor/abi/dataset.h"

namespace {

void set_label(LevelizationContext* c, ConstructedEffect* p, std::int32_t column, const std::string& text) {
  p->labels[column] = setup_array<char>(c, static_cast<std::int64_t>(text.size()) + 1);
  std::memcpy(p->labels[column], text.data(), text.size());
  p->label_lengths[column] = static_cast<std::int32_t>(text.size());
  p->longest_label = std::max(p->longest_label, p->label_lengths[column]);
}

std::string name_of(const VariableDescriptor* v) {
  return v != nullptr ? std::string(v->name, static_cast<std::size_t>(v->name_length)) : std::string();
}

std::string level_text(const ClassVariable& v, std::int32_t level) {
  const char* text = v.level_texts[level];
  return std::string(text, static_cast<std::size_t>(trimmed_length(text, v.display_width)));
}

}  // namespace

int label_constructed_effect(LevelizationContext* context, ConstructedEffect* piece) {
  ConstructedEffect& p = *piece;
  if (p.labels != nullptr || p.kind == kMultimember || p.kind < kMultimember || p.kind > kLag) return 0;
  const DesignDescription& d = *context->design;
  p.labels = setup_array<char*>(context, p.column_count);
  p.label_lengths = setup_array<std::int32_t>(context, p.column_count);
  p.longest_label = 0;
  switch (p.kind) {
    case kCollection: {
      std::int32_t column = 0;
      for (std::int32_t m = 0; m < p.continuous_count; ++m) {
        set_label(context, &p, column++, name_of(d.continuous[p.continuous[m]].descriptor));
      }
      for (std::int32_t m = 0; m < p.class_count; ++m) {
        const ClassVariable& v = d.classes[p.classes[m]];
        for (std::int32_t l = 0; l < v.level_count && column < p.column_count; ++l) {
          set_label(context, &p, column++, name_of(v.descriptor) + ":" + level_text(v, l));
        }
      }
      break;
    }
    case kSpline: {
      const SplineSettings& o = *p.spline;
      if (o.split) break;
      std::int32_t column = 0;
      for (std::int32_t j = 0; j < p.continuous_count; ++j) {
        const std::string prefix =
            p.continuous_count > 1 ? name_of(d.continuous[p.continuous[j]].descriptor) + ":" : std::string();
        for (std::int32_t k = 1; k <= o.columns_per_variable && column < p.column_count; ++k) {
          set_label(context, &p, column++, prefix + std::to_string(k));
        }
      }
      break;
    }
    case kPolynomial:
      break;  // a separate term piece: one empty label (its name is the term)
    case kLag: {
      const ClassVariable& v = d.classes[p.lag->lagged];
      for (std::int32_t l = 0; l < v.level_count && l < p.column_count; ++l) set_label(context, &p, l, level_text(v, l));
      break;
    }
    default:
      break;
  }
  return 0;
}

int label_constructed_effects(LevelizationContext* context, std::int32_t count, const std::int32_t* pieces) {
  DesignDescription& d = *context->design;
  if (count <= 0) {
    for (std::int32_t p = 0; p < d.piece_count; ++p) label_constructed_effect(context, &d.pieces[p]);
  } else {
    for (std::int32_t i = 0; i < count; ++i) label_constructed_effect(context, &d.pieces[pieces[i]]);
  }
  return 0;
}
