#pragma once
// Builds a control tree from an XML layout of the skin.
#include <memory>
#include <string>

#include "platform/skin/controls.h"
#include "platform/skin/paint_manager.h"

namespace skin {

// Creates the controls of a window's own classes; null lets the builder make a standard one.
class IDialogBuilderCallback {
public:
    virtual ~IDialogBuilderCallback() = default;
    virtual CControlUI* CreateControl(const CDuiString& class_name) = 0;
};

// A standard control for an element name ("Button", "List", ...); null when unknown.
CControlUI* CreateStandardControl(const CDuiString& element);

class CDialogBuilder {
public:
    // Builds `file` from the skin. With a `parent` the built controls are added to it.
    // The root element "Window" gives the manager its window attributes, fonts, styles and
    // default attributes; its first control is the tree's root. Null when the file is
    // missing or is not well-formed XML.
    CControlUI* Create(const std::shared_ptr<CResourceUI>& resource, const CDuiString& file,
                       const CDuiString& type, IDialogBuilderCallback* callback,
                       CPaintManagerUI* manager, CControlUI* parent = nullptr);
    CControlUI* Create(const CDuiString& file, const CDuiString& type, IDialogBuilderCallback* callback,
                       CPaintManagerUI* manager, CControlUI* parent = nullptr);
    // The same from XML text; "Include" elements read their files from `resource` (the
    // manager's when not given).
    CControlUI* CreateFromXml(const std::string& xml, IDialogBuilderCallback* callback,
                              CPaintManagerUI* manager, CControlUI* parent = nullptr);
    CControlUI* CreateFromXml(const std::string& xml, IDialogBuilderCallback* callback,
                              CPaintManagerUI* manager, CControlUI* parent,
                              const std::shared_ptr<CResourceUI>& resource);
    // Why the last build failed, or which elements it skipped.
    const std::string& GetLastError() const { return error_; }

private:
    std::string error_;
};

}  // namespace skin
