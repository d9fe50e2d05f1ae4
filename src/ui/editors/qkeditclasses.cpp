/*
 * Keeps one table of the editor window classes, each entry pairing a class name with its register
 * and unregister functions, and passes it with its computed length on.
 */
#include "ui/editors/qkeditclasses.h"

#include "ui/controls/qkcontrols.h"
#include "ui/editors/qkenvcurve.h"
#include "ui/editors/qkenvelope.h"

namespace {
// In registration order.
const qk::ControlClassEntry kEditorClasses[] = {
    {QKENVELOPE_CLASS, EnvelopeInitialize, EnvelopeTerminate},
    {QKENVELOPECURVE_CLASS, EnvelopeCurveInitialize, EnvelopeCurveTerminate},
};
}  // namespace

namespace qk {
void RegisterEditorClasses() { SetUpperControlClasses(kEditorClasses, sizeof kEditorClasses / sizeof kEditorClasses[0]); }
}  // namespace qk
