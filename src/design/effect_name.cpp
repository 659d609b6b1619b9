// Effect names composed from their parts: continuous variables, constructed pieces, crossed
// CLASS variables and the nested ones in parentheses, e.g. x*spl_S1*a(b*d), cut at the
// design's name limit. Variable names are copied with their stored length.
#include <cstring>
#include <string>

#include "design/design_builder.h"
#include "host/host_memory.h"
#include "qor/abi/dataset.h"

namespace {

void append_variable(std::string* out, const VariableDescriptor* v) {
  out->append(v->name, static_cast<std::size_t>(v->name_length));
}

}  // namespace

char* build_effect_name(DesignDescription* design, ModelEffect* effect) {
  std::string text;
  for (std::int32_t i = 0; i < effect->continuous_count; ++i) {
    append_variable(&text, design->continuous[effect->continuous[i]].descriptor);
    text += '*';
  }
  for (std::int32_t i = 0; i < effect->piece_count; ++i) {
    const ConstructedEffect& p = design->pieces[effect->pieces[i]];
    if (p.name != nullptr) text.append(p.name, static_cast<std::size_t>(p.name_length));
    text += '*';
  }
  for (std::int32_t i = 0; i < effect->crossed_count; ++i) {
    append_variable(&text, design->classes[effect->crossed[i]].descriptor);
    text += '*';
  }
  if (text.empty() && effect->nested_count == 0) return effect->name;
  if (effect->nested_count > 0) {
    if (!text.empty()) text.back() = '(';
    else text += '(';
    for (std::int32_t i = 0; i < effect->nested_count; ++i) {
      append_variable(&text, design->classes[effect->nested[i]].descriptor);
      text += '*';
    }
    text.back() = ')';
  } else {
    text.pop_back();
  }
  if (design->name_limit > 0 && static_cast<std::int64_t>(text.size()) > design->name_limit) {
    text.resize(static_cast<std::size_t>(design->name_limit));
  }
  auto* name = static_cast<char*>(alloc_main_zeroed(static_cast<std::int64_t>(text.size()) + 1));
  std::memcpy(name, text.data(), text.size());
  effect->name = name;
  return name;
}
