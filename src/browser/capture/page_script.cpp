#include "browser/capture/page_script.hpp"

namespace vq::resources {
extern const std::string_view page_script;
}  // namespace vq::resources

namespace vq::browser::page_script {

std::string_view source() { return resources::page_script; }

}  // namespace vq::browser::page_script
