/*
 * Builds the placeholder page's model from the given page context.
 */
#include "ui/views/coming.h"

namespace zovik::ui {

PageModel* build_coming(PageContext context) { return new ComingModel(context); }

}  // namespace zovik::ui
