/*
 * Checks the skin archive built into the program against what the windows ask of it: layouts,
 * controls, texts, fonts and images. One archive is opened from memory on first use and shared by
 * the tests, which read entries from it and parse them with libxml. Walk visits the elements of a
 * parsed layout, and Attr and ImagesIn pull out the names to look up. The expected names and texts
 * are written out in tables here, so renaming an entry, a control or a string id means changing
 * both sides.
 */
#include "corvane/skin/SkinArchive.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "corvane/ui/helpers/FileTypeIcon.h"
#include "platform/font_aliases.h"
#include "platform/text.h"
#include "platform/zip_archive.h"

using platform::ZipArchive;

namespace {

using XmlDoc = std::unique_ptr<xmlDoc, void (*)(xmlDoc*)>;

// Opens the archive on the first call and returns the same object afterwards. It is not deleted,
// so it stays valid until the process ends. If opening fails, the failure is reported in the test
// that called first, and later tests work with the unopened archive.
const ZipArchive& Skin() {
    static ZipArchive* archive = [] {
        auto* a = new ZipArchive;
        std::string_view bytes = corvane::EmbeddedSkinArchive();
        std::string error;
        EXPECT_TRUE(a->OpenMemory(bytes.data(), bytes.size(), &error)) << error;
        return a;
    }();
    return *archive;
}

// Returns an owning pointer that is null when the text does not parse, so callers must check it
// before asking for the root. A failed read is reported here, but parsing still goes ahead.
XmlDoc Parse(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(Skin().Read(name, &bytes)) << name;
    // XML_PARSE_NONET keeps libxml from fetching anything over the network. The other two flags
    // silence its own messages, so a bad layout shows up only as the null result.
    xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), name.c_str(), "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    return XmlDoc(doc, xmlFreeDoc);
}

// A missing attribute and an empty one both give an empty string, so callers cannot tell them
// apart.
std::string Attr(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return {};
    // xmlGetProp returns memory that the caller has to release, so the text is copied before
    // xmlFree.
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// Visits n, its following siblings and all their descendants, a parent before its children. Text
// and comment nodes are passed over. A null n does nothing, which is how the recursion ends at an
// element without children.
void Walk(xmlNode* n, const std::function<void(xmlNode*)>& fn) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        fn(n);
        Walk(n->children, fn);
    }
}

// Lists the archive's .xml entries other than the string table, so a layout added later is checked
// without being named here.
std::vector<std::string> Layouts() {
    std::vector<std::string> out;
    for (const std::string& e : Skin().Entries()) {
        // The length test comes first because size() - 4 would wrap around for a shorter name and
        // make compare throw. An entry called just ".xml" is left out as well.
        if (e.size() > 4 && e.compare(e.size() - 4, 4, ".xml") == 0 && e != "strings.xml") out.push_back(e);
    }
    return out;
}

// Builds the id-to-text table, or an empty one if strings.xml does not parse.
std::map<std::string, std::string> Strings() {
    std::map<std::string, std::string> table;
    XmlDoc doc = Parse("strings.xml");
    if (!doc) return table;
    // Starting at the root's children keeps the root element itself, which is not a string, out of
    // the table.
    Walk(xmlDocGetRootElement(doc.get())->children, [&](xmlNode* n) {
        // emplace does not overwrite: a repeated id fails the check, and the first text stays in
        // the table.
        EXPECT_TRUE(table.emplace(Attr(n, "id"), Attr(n, "value")).second) << Attr(n, "id");
    });
    return table;
}

// Image names in an attribute value: "name.png" or "file='name.png' dest='…'".
std::vector<std::string> ImagesIn(const std::string& value) {
    // "a.png" gives a.png, and "file='b.png' dest='0,0,8,8'" gives b.png. An empty value gives
    // nothing, and so does one with an equals sign but no file part. At most one image is taken
    // from a value.
    std::vector<std::string> out;
    static const std::regex file_re("file='([^']+)'");
    std::smatch m;
    if (std::regex_search(value, m, file_re)) {
        out.push_back(m[1]);
    } else if (value.find('=') == std::string::npos && !value.empty()) {
        out.push_back(value);
    }
    return out;
}

}  // namespace

TEST(SkinArchive, HoldsEveryLayoutAndTheStrings) {
    const char* const expected[] = {
        "strings.xml",          "scrollbar.xml",        "tray_menu.xml",
        "messagebox.xml",       "synclistdlg.xml",      "bridgepanel.xml",
        "bridgepanel-V.xml",    "BridgeOptionItem.xml", "filetree_item.xml",
        "totalSyncSet.xml",     "logindlg.xml",         "userlistitem.xml",
        "setting_server_address_dlg.xml",               "filehistoryviewdlg.xml",
        "filehistoryviewlistitem.xml",                  "foldersharelist.xml",
        "MakeFileOutLinkDlg.xml", "shutdown.xml",       "optionsdlg.xml",
        "SyncFilterListItem.xml", "settingdlg.xml",     "aboutdlg.xml",
    };
    // EXPECT lets the loop go on, so one run reports all the missing entries.
    for (const char* name : expected) EXPECT_TRUE(Skin().Contains(name)) << name;
    // A form that names no layout of its own gets "formui.xml", which is not there.
    EXPECT_FALSE(Skin().Contains("formui.xml"));
    // Entry names are checked across the whole archive, not just for the layouts listed above.
    for (const std::string& e : Skin().Entries()) EXPECT_TRUE(ZipArchive::IsSafeEntryName(e)) << e;
}

TEST(SkinArchive, EveryLayoutParsesWithKnownFontsIncludesAndImages) {
    const std::vector<std::string> layouts = Layouts();
    // The list above has 22 names; without strings.xml that leaves 21 layouts. Extra ones are
    // allowed.
    EXPECT_GE(layouts.size(), 21u);
    const std::set<std::string> fonts(platform::AliasedFontNames().begin(),
                                      platform::AliasedFontNames().end());
    const char* const image_attrs[] = {"bkimage", "normalimage", "hotimage", "pushedimage",
                                       "selectedimage", "disabledimage", "focusedimage", "image"};
    // Counts the image checks so that the test cannot pass merely because no image reference was
    // found.
    std::size_t images_checked = 0;
    for (const std::string& layout : layouts) {
        XmlDoc doc = Parse(layout);
        // Has to stop the test here, since the root of a null document cannot be used below.
        ASSERT_TRUE(doc) << layout;
        xmlNode* root = xmlDocGetRootElement(doc.get());
        EXPECT_STREQ("Window", reinterpret_cast<const char*>(root->name)) << layout;
        // Begins at the root itself, so attributes on the Window element are checked too.
        Walk(root, [&](xmlNode* n) {
            const std::string element = reinterpret_cast<const char*>(n->name);
            if (element == "Font") {
                // A font must be one of the platform's aliased names; the comparison is exact,
                // including case.
                EXPECT_TRUE(fonts.count(Attr(n, "name"))) << layout << " " << Attr(n, "name");
            }
            if (element == "Include") {
                EXPECT_TRUE(Skin().Contains(Attr(n, "source"))) << layout;
            }
            // Images of controls, and those inside style and default attribute lists.
            std::vector<std::string> values;
            // Attributes the element does not have come back empty, and ImagesIn drops them.
            for (const char* a : image_attrs) values.push_back(Attr(n, a));
            if (element == "Style" || element == "Default") {
                // The pattern is not anchored, so it also matches the end of normalimage="..." or
                // hotimage="...". libxml has already turned &quot; into plain quotes by the time
                // Attr returns the list.
                static const std::regex inner("image=\"([^\"]*)\"");
                // The list needs a name of its own because the regex iterator refers to the string
                // while it runs; a temporary would be gone by then.
                const std::string list = Attr(n, "value");
                for (std::sregex_iterator it(list.begin(), list.end(), inner), end; it != end; ++it) {
                    values.push_back((*it)[1]);
                }
            }
            for (const std::string& v : values) {
                for (const std::string& image : ImagesIn(v)) {
                    std::string bytes;
                    EXPECT_TRUE(Skin().Read(image, &bytes)) << layout << ": " << image;
                    // find returns 0 only when the data begins with the PNG signature. An image
                    // that could not be read leaves the bytes empty and fails here as well.
                    EXPECT_EQ(0u, bytes.find("\x89PNG")) << image;
                    ++images_checked;
                }
            }
        });
    }
    // A drop to 60 or fewer means the layouts or the patterns above have changed and references
    // are being missed.
    EXPECT_GT(images_checked, 60u);
}

TEST(SkinArchive, LayoutsNameTheControlsTheWindowsUse) {
    // Maps a layout to the name attributes it must contain. The comparison is exact, so spellings
    // such as "btncancle" or "languge_text" have to stay the same in the layout and here. STYLE_
    // entries are looked up in the same way as controls.
    const std::map<std::string, std::vector<std::string>> names = {
        {"tray_menu.xml", {"taskbar", "more_set", "menu_space", "menu_open_talvy", "menu_open_web",
                           "menu_web_recycle", "menu_start_stop_sync", "menu_sync_detail", "menu_setting",
                           "menu_select_sync_tree", "menu_switch_account", "menu_exit", "menu_checkupdate",
                           "menu_web_feedback", "menu_export_log", "menu_about", "menu_label"}},
        {"messagebox.xml", {"titleLayout", "title", "btnclose", "up_content_interval", "MsgIcon",
                            "contentLayout", "content", "down_content_interval", "btnLayout", "btnyes",
                            "btnno", "btnok", "btncancle", "STYLE_ICON_WARNING", "STYLE_ICON_ERROR",
                            "STYLE_ICON_QUESTION"}},
        {"synclistdlg.xml", {"switch", "sync", "syncsuccess", "syncfailed", "sync_backup", "syncignore",
                             "sync_list", "text_syncstate", "btn_syncstate", "btn_syncstate_pause",
                             "btn_retry", "syncsucess_list", "text_records", "syncignore_list",
                             "text_igncount", "failed_list", "text_failedcount", "backup_list",
                             "text_cur_response", "btn_sucesss_clear", "btn_clear_backList",
                             "text_open_backup", "btn_ignorestate", "okbtn", "btnclose"}},
        {"bridgepanel.xml", {"main_panel", "userInfoPage", "userName", "openWebBtn", "userspaceInfo",
                             "FileInfoPage", "TitlefileIcon", "TitleFileName", "roleType", "lockState",
                             "modifyTime", "ContactInfoPage", "info_panel", "menu_tab",
                             "lock_unlock_FileBtn", "publish_link", "filehistoryBtn", "sync_pause_start",
                             "sync_detail", "folderShareMemberBtn", "STYLE_LOCK", "STYLE_UNLOCK"}},
        {"bridgepanel-V.xml", {"lock_unlock_FileBtn", "publish_link", "filehistoryBtn",
                               "folderShareMemberBtn", "lockManager", "sync_pause_start", "select_sync",
                               "sync_detail", "setbtn", "exportLogBtn"}},
        {"BridgeOptionItem.xml", {"option_ico", "textLayout", "option_name", "option_desc"}},
        {"filetree_item.xml", {"expand", "checkbox", "foldericon", "foldername"}},
        {"totalSyncSet.xml", {"btnclose", "retry", "FolderTreeStatus", "sync_set_tree", "checkall",
                              "uncheckall", "sync_ok", "sync_cancel", "sync_apply"}},
        {"logindlg.xml", {"RESET_IP", "btnclose", "logo", "input_part", "domain_part", "editdomain",
                          "user_part", "edituser", "pwd_part", "editpwd", "btnlogin", "combouser",
                          "errortip", "forgetPwd", "validuser", "validpwd", "space_1", "space_2",
                          "space_3", "space_4", "space_5", "space_6", "login_fgt_bk_img", "fgt_pwd_ctl"}},
        {"userlistitem.xml", {"item_icon", "item_user", "item_tip", "item_del"}},
        {"setting_server_address_dlg.xml", {"title", "btnclose", "address_text", "address",
                                            "domain_name_text", "domain_name", "languge_text",
                                            "editlanguge", "comblanguage", "errortip", "btnok",
                                            "btncancel"}},
        {"filehistoryviewdlg.xml", {"TitleName", "btnclose", "TitlefileIcon", "TitleFileName",
                                    "file_history_list", "errorLayout"}},
        {"filehistoryviewlistitem.xml", {"fileVerNum", "downloadbtncontainer", "fileVerdownload",
                                         "modifyTime", "fileVerEditor", "fileVerCommentLable",
                                         "fileVerCommentEdit", "fileVerCommentInfo"}},
        {"foldersharelist.xml", {"TitleName", "btnclose", "TitlefileIcon", "TitleFileName",
                                 "folder_share_list"}},
        {"MakeFileOutLinkDlg.xml", {"TitleName", "btnclose", "TitlefileIcon", "TitleFileName",
                                    "step1_container", "step2_container", "btn_make", "edit_passWord",
                                    "edit_expiryDate", "edit_outlink_result", "link_msg", "btn_close"}},
        {"shutdown.xml", {"btnclose", "second", "countdown", "Btn_cancle", "Btn_shutdown"}},
        {"optionsdlg.xml", {"btnclose", "btnok", "btncancel", "switch_page_tab", "option_sync_location",
                            "option_transfer_setting", "option_sync_timer", "option_sync_format",
                            "option_system_set", "set_clocation_page", "set_transfer_page",
                            "set_timer_page", "set_format_page", "set_system_page", "usr_logo",
                            "userName", "bindpath", "btnbrowse", "threadcounts", "nolimit", "limit",
                            "uploadtext", "uploadspeed", "uploadunit", "UploadSpeedValidator",
                            "downloadtext", "downloadspeed", "downloadunit", "DownloadSpeedValidator",
                            "setsyncrealtime", "syncrealtimeLabel", "setsyncinterval",
                            "syncintervaltext1", "syncintervalminutes", "syncintervaltext2",
                            "setsynctime", "setsynctimetext1", "synchours", "setsynctimetext2",
                            "syncminutes", "setsynctimetext3", "syncendhours", "setsynctimetext4",
                            "syncendminutes", "setsynctimetext5", "intervalValidator",
                            "syncHoursValidator", "syncMinutesValidator", "syncEndHoursValidator",
                            "syncEndMinutesValidator", "autos_week_1", "autos_week_7", "shutdown",
                            "autoshutdown", "filterCondition", "FileExtValidator", "lableFilterType",
                            "comboFilterType", "addFilter", "nosyncformat", "restoreFilter",
                            "start_with_system", "show_ballon_start_sync", "show_ballon_finish_sync"}},
        {"SyncFilterListItem.xml", {"container", "FilterText", "btncontainer", "lableFilterType",
                                    "btnremove"}},
        {"settingdlg.xml", {"btnclose", "bindpath", "btnbrowse", "btnok", "btncancel"}},
        {"aboutdlg.xml", {"btnclose", "introduction", "version", "btnok"}},
    };
    for (const auto& [layout, wanted] : names) {
        XmlDoc doc = Parse(layout);
        ASSERT_TRUE(doc) << layout;
        // Elements without a name add empty strings, which do no harm. A name may occur more than
        // once, because only its presence is checked.
        std::multiset<std::string> seen;
        Walk(xmlDocGetRootElement(doc.get()), [&](xmlNode* n) { seen.insert(Attr(n, "name")); });
        // A missing name is reported and the loop continues, whereas a layout that does not parse
        // ends the test at the ASSERT above.
        for (const std::string& name : wanted) EXPECT_TRUE(seen.count(name)) << layout << ": " << name;
    }
}

TEST(SkinArchive, StringTableHoldsEveryIdTheWindowsUse) {
    const std::map<std::string, std::string> table = Strings();
    // The texts must match to the character. That includes the %s placeholders, the doubled spaces
    // used for alignment and the space at the end of the VYR_FILE_LOCKER text.
    const std::map<std::string, std::string> texts = {
        {"STR_APPNAME", "澜舟企业云盘同步版"},
        {"STR_PRODUCTNAME", "澜舟企业云盘"},
        {"STR_ABOUT", "关于"},
        {"STR_VERSION_FMT", "版本号：%s"},
        {"STR_SYNC_STATE_RUNNING", "正在同步"},
        {"STR_SYNC_STATE_STOP", "暂停同步"},
        {"STR_SYNC_STATE_FINISH", "同步完成"},
        {"STR_SYNC_STATE_ERROR", "同步出错"},
        {"STR_SYNC_STATE_CHECK_FINISH", "校验同步结果"},
        {"STR_SYNC_CTRL_MENU_STOP", "暂停同步(B)"},
        {"STR_SYNC_CTRL_MENU_START", "立即同步(B)"},
        {"STR_REMOTE_NO_ENOUGH_SPACE", "远程空间不足"},
        {"STR_LOCAL_NO_ENOUGH_SPACE", "本地空间不足"},
        {"TaskStateCode_NetCannotConnect", "网络连接失败"},
        {"STR_SHUTDOWN_AUTO", "澜舟企业云盘同步版关机提醒"},
        {"STR_NEED_RELOGIN", "当前会话已过期，请重新登录！"},
        {"STR_UPDATE_TITLE", "版本升级"},
        {"STR_UPDATE_NOW_MSG", "立即升级"},
        {"STR_UPDATE_LATER_MSG", "稍后升级"},
        {"STR_UPDATE_FAILED_SERVER_RUL_EMPTY", "检查更新失败，更新服务地址未设定！"},
        {"STR_DNOT_NEED_UPDATE_MSG", "已经是最新版本，不需要更新"},
        {"STR_EXPORT_LOG_TITLE", "导出日志"},
        {"STR_EXPORT_LOG_NAME_FMT", "澜舟企业云盘日志(%s).zip"},
        {"STR_BACKUP_REASON_NO_POWER", "无上传权限"},
        {"STR_BACKUP_REASON_LOCKED_BY_OTHERS", "文件被他人锁定"},
        {"STR_BACKUP_REASON_UNKNOWN", "未知"},
        {"STRID_FOLDERTREE_LOADING", "正在获取同步目录，请稍候……"},
        {"STRID_FOLDERTREE_LOADSUCCESS", "获取同步目录完毕，请选择。"},
        {"STRID_FOLDERTREE_LOADFAIL", "获取部分目录失败，请点击"},
        {"STR_LOGIN_DOMAIN_EMPTY", "域名不能为空"},
        {"STR_LOGIN_PW_ILLEGAL", "账号或密码错误"},
        {"STR_DELETE_ACCOUNT_MSG", "确定要删除账号所有信息吗?"},
        {"STR_ADDRESS_OR_PORT_EMPTY", "地址和端口不能为空"},
        {"STR_FILE_HISTORY_RECORD", "文件提交历史记录"},
        {"STR_FILE_HISTORY_ADD", "点击添加"},
        {"STR_SHARE_FOLDER_SET_DLG_TITLE", "文件夹共享设置"},
        {"STR_SHARE_FOLDER_COLUM_DESC_0", "用户"},
        {"STR_SHARE_FOLDER_COLUM_DESC_1", "部门"},
        {"STR_SHARE_FOLDER_COLUM_DESC_DEFAULT", "未知类型"},
        {"STR_FAILD_TO_MAKE_OUTLINK", "生成外链失败"},
        {"STR_COPY_LINK_BTN", "复制外链"},
        {"STR_LINK_COPY_FINISH_MSG", "复制成功，把地址分享给您的客户吧！"},
        {"STR_SYNC_DIR_CANNOT_EMPTY", "同步目录不能为空"},
        {"STR_SYNC_SPEED_LIMIT_CANNOT_EMPTY", "限速参数不能为空"},
        {"STR_SYNC_FILTER_CANNOT_EMPTY", "过滤条件不能为空"},
        {"VYR_FILE_LOCK", "锁定文件"},
        {"VYR_FILE_LOCK_DETAILS", "锁定信息"},
        {"VYR_FILE_NAME", "文 件 名  : %s"},
        {"VYR_FILE_LOCKER", "锁 定 者  : %s "},
        {"VYR_FILE_LOCKTIME", "锁定时间 : %s"},
        {"VYR_FILE_ROLE_HIDE", "不可见"},
        {"VYR_FILE_ROLE_VIEWER", "查看者"},
        {"VYR_FILE_ROLE_EDITOR", "编辑者"},
        {"VYR_FILE_ROLE_OPERATOR", "操作者"},
        {"VYR_FILE_ROLE_ADMIN", "管理者"},
        {"VYR_FILE_ROLE_OWNER", "所有者"},
        {"VYR_FILE_ROLE_UNKNOWN", "未知角色"},
        {"ICON_SMALL", "image/SmallIcon/"},
        {"ICON_LARGER", "image/LargerIcon/"},
        {"ICON_SMALL_NEW", "image_new/SmallIconNew/"},
        {"ICON_LARGER_NEW", "image_new/LargerIconNew/"},
        {"ICON_TEXT", "icon_text.png"},
        {"ICON_WORD", "icon_word.png"},
        {"ICON_EXCEL", "icon_excel.png"},
        {"ICON_PPT", "icon_ppt.png"},
        {"ICON_ZIP", "icon_zip.png"},
        {"ICON_IMAGE", "icon_image.png"},
        {"ICON_VIDEO", "icon_video.png"},
        {"ICON_MUSIC", "icon_music.png"},
        {"ICON_PDF", "icon_pdf.png"},
        {"ICON_HTML", "icon_html.png"},
        {"ICON_EXE", "icon_exe.png"},
        {"ICON_IPA", "icon_ipa.png"},
        {"ICON_APK", "icon_apk.png"},
        {"ICON_OTHER", "icon_other.png"},
    };
    for (const auto& [id, text] : texts) {
        auto it = table.find(id);
        // ASSERT rather than EXPECT, because the next line dereferences the iterator, which must
        // not be done at the end of the map.
        ASSERT_NE(table.end(), it) << id;
        EXPECT_EQ(text, it->second) << id;
    }
    // Named by the windows with texts of our choosing.
    for (const char* id : {"STR_CURRENT_VERSION", "STR_LATEST_VERSION", "STR_CHINESE_SIMPLE",
                           "STR_SELECT_SYNC_DIR", "ICON_ORDINARY", "ICON_SHARE_SPACE_FOLDER", "ICON_DPS"}) {
        auto it = table.find(id);
        ASSERT_NE(table.end(), it) << id;
        // For these ids only the presence of some text matters, so the wording can change without
        // touching the test.
        EXPECT_FALSE(it->second.empty()) << id;
    }
    // Looked up by the program but not defined: their callers' fallbacks apply.
    EXPECT_EQ(0u, table.count("STRID_APPNAME"));
    EXPECT_EQ(0u, table.count("STR_BACKUP_REASON_UNKNOWNL"));
    // Every icon the folders and file types name is in the archive.
    for (const char* folder : {"ICON_SMALL", "ICON_LARGER", "ICON_SMALL_NEW", "ICON_LARGER_NEW"}) {
        // Pairs a folder with the icon files in the table: "image/SmallIcon/" and "icon_word.png"
        // must give the entry image/SmallIcon/icon_word.png. A new icon id therefore needs its
        // image in all four folders.
        for (const auto& [id, file] : table) {
            // The folder ids also begin with ICON_, but their values contain no ".png", so they
            // are skipped here along with ordinary texts.
            if (id.rfind("ICON_", 0) != 0 || file.find(".png") == std::string::npos) continue;
            // at() throws for an unknown id, but the four folder ids were already asserted in the
            // first loop, so it cannot throw here.
            EXPECT_TRUE(Skin().Contains(table.at(folder) + file)) << folder << " " << id;
        }
    }
}

// Goes through GetFileTypeIcon with the archive's own string table, so the choice of icon, the
// strings and the images are checked together.
TEST(SkinArchive, EveryFileTypeIconIsInTheArchive) {
    const std::map<std::string, std::string> table = Strings();
    // Stands in for the program's string lookup and answers an unknown id with an empty string. It
    // holds the table by reference, so the table must outlive it.
    const UiStringLookup lookup = [&](const std::wstring& id) {
        auto it = table.find(platform::WideToUtf8(id));
        return it == table.end() ? std::wstring() : platform::Utf8ToWide(it->second);
    };
    // Besides ordinary types, the list has an upper-case extension, an unknown one and an empty
    // one, which must also lead to an image that exists.
    const wchar_t* const extensions[] = {L".txt", L".docx", L".WPS", L".xlsx", L".et", L".pptx", L".zip",
                                         L".png", L".mp4", L".mp3", L".pdf", L".html", L".exe",
                                         L".ipa", L".apk", L".unknown", L""};
    // Counting up works only while the icon kinds are consecutive numbers from kIconSmall to
    // kIconLargerNew. A kind added outside that range would not be checked.
    for (int kind = kIconSmall; kind <= kIconLargerNew; ++kind) {
        for (const wchar_t* ext : extensions) {
            const std::wstring icon = GetFileTypeIcon(kind, ext, lookup);
            // An empty name means no icon was chosen, so the test stops before looking it up.
            ASSERT_FALSE(icon.empty());
            EXPECT_TRUE(Skin().Contains(platform::WideToUtf8(icon))) << platform::WideToUtf8(icon);
        }
    }
    // The folder text "image_new/SmallIconNew/" is followed directly by "icon_word.png". The
    // upper-case .DOCX shows that the extension's case does not matter.
    EXPECT_EQ(L"image_new/SmallIconNew/icon_word.png", GetFileTypeIcon(kIconSmallNew, L".DOCX", lookup));
}
