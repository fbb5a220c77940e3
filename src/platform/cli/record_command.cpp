/*
 * Checks an argument's declaration against the type of the field it fills, then gives the argument
 * that field's kind and repeatability.
 */
#include "platform/cli/record_command.h"

namespace garvik::platform::cli::detail {

void bind(Arg& arg, ValueKind kind, bool optional, bool many) {
  const bool one_bool = kind == ValueKind::flag;
  if (arg.is_flag() && !one_bool) definition_error(arg.id, "a flag fills a field that is not bool");
  if (!arg.is_flag() && one_bool) definition_error(arg.id, "a bool field is filled by a flag (Arg::flag)");
  // A declared kind of text is no conflict here; the field's kind replaces it below.
  if (!one_bool && arg.value_kind != ValueKind::text && arg.value_kind != kind) {
    definition_error(arg.id, "the declared kind is not the field's type");
  }
  if ((arg.is_repeatable || arg.delimiter) && !many) {
    definition_error(arg.id, "several values fill a field that holds one (make it a std::vector)");
  }
  // Such a field would be filled by a conversion error at run time, long after the definition was written.
  if (!optional && !many && !one_bool && !arg.is_required && !arg.default_text) {
    definition_error(arg.id, "a field that needs a value is filled by an argument that is neither required nor "
                             "defaulted (make it a std::optional)");
  }
  // Written last, because the checks above must see the argument as it was declared.
  arg.value_kind = kind;
  arg.is_repeatable = many;
}

}  // namespace garvik::platform::cli::detail
