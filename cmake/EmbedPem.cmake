# Compiles PEM text into the program, for the trusted roots and the firmware
# signing keys alike.
#
# nuvek_embed_pem(OUTPUT HEADER FUNCTION PEM_TEXT FROM) writes the C++ source
# OUTPUT, which defines `std::string_view FUNCTION()` (declared in HEADER) in
# namespace nuvek, returning PEM_TEXT. FROM names the inputs in its first line.
function(nuvek_embed_pem output header function pem_text from)
  # One raw string literal per PEM block keeps each literal small.
  string(REGEX REPLACE "(-----END [A-Z0-9 ]+-----)" "\\1\n)pem\"\nR\"pem(" _literals "${pem_text}")
  file(CONFIGURE OUTPUT "${output}" CONTENT [=[
// Generated at configure time from: @from@
#include "@header@"

namespace nuvek {

std::string_view @function@() {
  static constexpr char kPem[] = R"pem(@_literals@)pem";
  return {kPem, sizeof kPem - 1};
}

}  // namespace nuvek
]=] @ONLY)
endfunction()
