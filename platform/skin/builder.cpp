/*
 * Turns skin XML into a tree of heap-allocated controls and passes window-wide declarations to the
 * paint manager. The public calls lead to CreateFromXml, which fills one BuildContext and hands it
 * to BuildDocument. From there BuildDocument, BuildChildren and BuildInclude call each other
 * recursively, sharing the context's error text and include depth. A document's declarations are
 * handled before its own controls are made, because default lists and styles are looked up while a
 * control is being built. Problems are appended to the error text and the build goes on where it
 * can.
 */
#include "platform/skin/builder.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "platform/text.h"

namespace skin {

namespace {

CDuiString Wide(const xmlChar* s) { return s ? platform::Utf8ToWide(reinterpret_cast<const char*>(s)) : CDuiString(); }

// Keeps document order, which matters because SetAttribute is later called in that order and a
// later value can override an earlier one. xmlNodeListGetString returns an allocated string, or
// null for an empty value, so Wide has to convert it before xmlFree.
std::vector<std::pair<CDuiString, CDuiString>> Attributes(xmlNode* node) {
    std::vector<std::pair<CDuiString, CDuiString>> out;
    for (xmlAttr* a = node->properties; a; a = a->next) {
        xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
        out.emplace_back(Wide(a->name), Wide(v));
        if (v) xmlFree(v);
    }
    return out;
}

// The first match wins. A missing attribute and an empty one both give an empty string, so numeric
// callers pass ParseInt a fallback: a Font without a size gets 12.
CDuiString Attr(const std::vector<std::pair<CDuiString, CDuiString>>& attrs, const wchar_t* name) {
    for (const auto& [n, v] : attrs)
        if (n == name) return v;
    return CDuiString();
}

// Passed by reference through the whole recursion of one build, so included files report into the
// same error text and count against the same depth.
struct BuildContext {
    IDialogBuilderCallback* callback;
    CPaintManagerUI* manager;
    std::string* error;
    std::shared_ptr<CResourceUI> resource;
    int depth = 0;
};

CControlUI* BuildDocument(BuildContext& ctx, const std::string& xml, CControlUI* parent);

// <Include source="file.xml"/>: the file's declarations, and its controls under `parent`.
void BuildInclude(BuildContext& ctx, const CDuiString& source, CControlUI* parent) {
    std::string xml;
    // Depth is tested before the file is read. Includes are followed at depths 0 to 7 and refused
    // at 8, which is what ends a file that includes itself.
    if (ctx.depth >= 8 || !ctx.resource || !ctx.resource->Read(source, &xml)) {
        *ctx.error += "cannot include " + platform::WideToUtf8(source) + "; ";
        return;
    }
    ++ctx.depth;
    CControlUI* built = BuildDocument(ctx, xml, parent);
    --ctx.depth;
    if (!parent) delete built;  // declarations only: controls need a parent to join
}

// Builds the control elements under `node` into `parent` (or returns the first as a root).
CControlUI* BuildChildren(BuildContext& ctx, xmlNode* node, CControlUI* parent) {
    CControlUI* first = nullptr;
    for (xmlNode* n = node; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        CDuiString element = Wide(n->name);
        if (element == L"Include") {
            BuildInclude(ctx, Attr(Attributes(n), L"source"), parent);
            continue;
        }
        // The callback is asked first, so a window can replace even a standard element such as
        // Button with its own class.
        CControlUI* control = ctx.callback ? ctx.callback->CreateControl(element) : nullptr;
        if (!control) control = CreateStandardControl(element);
        if (!control) {
            *ctx.error += "unknown element " + platform::WideToUtf8(element) + "; ";
            // The children of an unknown element are skipped with it, since they are only visited
            // further down; its siblings are still built.
            continue;
        }
        if (parent) {
            auto* container = static_cast<CContainerUI*>(parent->GetInterface(L"Container"));
            if (!container || !container->Add(control)) {
                *ctx.error += "cannot add " + platform::WideToUtf8(element) + "; ";
                // Add takes the control over only when it succeeds, so a refused one must be
                // deleted here.
                delete control;
                continue;
            }
        }
        // Attributes see the manager (styles, fonts) even before the tree is attached.
        if (!control->GetManager()) control->SetManager(ctx.manager, parent, false);
        if (ctx.manager) {
            // Defaults go in before the element's own attributes, so a value written on the
            // element overrides the default.
            CDuiString defaults = ctx.manager->GetDefaultAttributeList(element);
            if (!defaults.empty()) control->ApplyAttributeList(defaults);
        }
        for (const auto& [name, value] : Attributes(n)) control->SetAttribute(name, value);
        // Children are built after the control's own attributes are set. A TabLayout relies on
        // this: it knows its selectedid before its pages arrive.
        if (n->children) BuildChildren(ctx, n->children, control);
        if (!first) first = control;
        if (!parent) break;  // one root
    }
    return first;
}

CControlUI* BuildDocument(BuildContext& ctx, const std::string& xml, CControlUI* parent) {
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "layout.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        *ctx.error += "layout is not well-formed XML; ";
        return nullptr;
    }
    // Frees the document on every return below. Nodes are valid only until then, so nothing built
    // may keep a pointer into it.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> guard(doc, xmlFreeDoc);
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) {
        *ctx.error += "layout has no root element; ";
        return nullptr;
    }
    CPaintManagerUI* manager = ctx.manager;
    // With any other root element there are no declarations to read, and the root itself is the
    // control to build.
    if (Wide(root->name) != L"Window") return BuildChildren(ctx, root, parent);

    for (const auto& [name, value] : Attributes(root))
        if (manager) manager->SetWindowAttribute(name, value);
    xmlNode* first_control = nullptr;
    // Includes are only collected in this loop and read after it, so their position among the
    // declarations and controls does not matter.
    std::vector<xmlNode*> includes;
    for (xmlNode* n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        CDuiString element = Wide(n->name);
        auto attrs = Attributes(n);
        if (element == L"Font") {
            TFontInfo f;
            f.name = Attr(attrs, L"name");
            f.size = ParseInt(Attr(attrs, L"size"), 12);
            f.bold = ParseBool(Attr(attrs, L"bold"));
            f.underline = ParseBool(Attr(attrs, L"underline"));
            f.italic = ParseBool(Attr(attrs, L"italic"));
            if (manager) manager->AddFont(ParseInt(Attr(attrs, L"id"), -1), f, ParseBool(Attr(attrs, L"default")));
        } else if (element == L"Default") {
            if (manager) manager->AddDefaultAttributeList(Attr(attrs, L"name"), Attr(attrs, L"value"));
        } else if (element == L"Style") {
            if (manager) manager->AddStyle(Attr(attrs, L"name"), Attr(attrs, L"value"));
        } else if (element == L"Include") {
            includes.push_back(n);
        } else if (!first_control) {
            first_control = n;
        }
    }
    // Included declarations (scroll bars, styles) count for the whole window.
    for (xmlNode* n : includes) BuildInclude(ctx, Attr(Attributes(n), L"source"), nullptr);
    if (!first_control) return nullptr;
    // Only the first control element is the root; later siblings are ignored.
    xmlNode* saved = first_control->next;
    first_control->next = nullptr;
    CControlUI* built = BuildChildren(ctx, first_control, parent);
    // The link must be back before the guard frees the document, because xmlFreeDoc reaches the
    // later siblings through it.
    first_control->next = saved;
    return built;
}

}  // namespace

// Names must match exactly, including case. The caller owns the new control until a container
// accepts it.
CControlUI* CreateStandardControl(const CDuiString& e) {
    if (e == L"Control") return new CControlUI;
    if (e == L"Container") return new CContainerUI;
    if (e == L"VerticalLayout") return new CVerticalLayoutUI;
    if (e == L"HorizontalLayout") return new CHorizontalLayoutUI;
    if (e == L"TabLayout") return new CTabLayoutUI;
    if (e == L"Label") return new CLabelUI;
    if (e == L"Text") return new CTextUI;
    if (e == L"Button") return new CButtonUI;
    if (e == L"Option") return new COptionUI;
    if (e == L"CheckBox") return new CCheckBoxUI;
    if (e == L"Edit") return new CEditUI;
    if (e == L"Progress") return new CProgressUI;
    if (e == L"Combo") return new CComboUI;
    if (e == L"List") return new CListUI;
    if (e == L"ListHeader") return new CListHeaderUI;
    if (e == L"ListHeaderItem") return new CListHeaderItemUI;
    if (e == L"ListLabelElement") return new CListLabelElementUI;
    if (e == L"ListTextElement") return new CListTextElementUI;
    if (e == L"ListContainerElement") return new CListContainerElementUI;
    if (e == L"Validator") return new CValidatorUI;
    return nullptr;
}

CControlUI* CDialogBuilder::Create(const std::shared_ptr<CResourceUI>& resource, const CDuiString& file,
                                   const CDuiString& type, IDialogBuilderCallback* callback,
                                   CPaintManagerUI* manager, CControlUI* parent) {
    error_.clear();
    std::string xml;
    if (!resource || !resource->Read(file, &xml)) {
        error_ = "skin file missing: " + platform::WideToUtf8(file);
        return nullptr;
    }
    return CreateFromXml(xml, callback, manager, parent, resource);
}

CControlUI* CDialogBuilder::Create(const CDuiString& file, const CDuiString& type, IDialogBuilderCallback* callback,
                                   CPaintManagerUI* manager, CControlUI* parent) {
    // Without a manager there is no resource either, so the call fails with the "skin file
    // missing" text.
    return Create(manager ? manager->GetResource() : nullptr, file, type, callback, manager, parent);
}

CControlUI* CDialogBuilder::CreateFromXml(const std::string& xml, IDialogBuilderCallback* callback,
                                          CPaintManagerUI* manager, CControlUI* parent) {
    return CreateFromXml(xml, callback, manager, parent, manager ? manager->GetResource() : nullptr);
}

CControlUI* CDialogBuilder::CreateFromXml(const std::string& xml, IDialogBuilderCallback* callback,
                                          CPaintManagerUI* manager, CControlUI* parent,
                                          const std::shared_ptr<CResourceUI>& resource) {
    error_.clear();
    BuildContext ctx{callback, manager, &error_, resource};
    CControlUI* built = BuildDocument(ctx, xml, parent);
    // Covers a document that holds only declarations, so that a null result comes with a reason.
    if (!built && error_.empty()) error_ = "layout has no control";
    return built;
}

}  // namespace skin
