// Media types as a Content-Type header carries them: "type/subtype" followed by optional
// parameters ("; charset=utf-8"), compared case-insensitively.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::util {

// True when `content_type` names the media type `type_subtype` (given in lower case), whatever its
// letter case, surrounding blanks and parameters: "Application/JSON; charset=utf-8" names
// "application/json".
bool is_media_type(std::string_view content_type, std::string_view type_subtype);

// True when `content_type` has the form of a media type: a token, "/", a token (RFC 9110), then
// optional parameters. "text/plain; charset=utf-8" does; "json", "text/" and "a b/c" do not.
bool has_media_type_form(std::string_view content_type);

// The "type/subtype" of `content_type` in lower case, without blanks and parameters.
std::string media_type_essence(std::string_view content_type);

}  // namespace zarvo::util
