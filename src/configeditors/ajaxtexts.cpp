/*
 * Builds the texts and markup that the web interface sends to the browser: the login page, a
 * welcome text and two replies describing ExtJS components. Each function depends only on its
 * arguments and returns a finished string. Plain text is escaped for the place where it lands,
 * while parameters that already hold HTML are escaped only for the script string around them, so
 * their callers answer for the markup.
 */
#include "configeditors/ajaxtexts.h"

#include "foundation/escaping.h"

namespace corvalin
{

// For strings inside an inline script element. The HTML parser looks for the closing script tag
// before any JavaScript runs, so a value containing one would end the element early. Replacing '<'
// after EscapeJavaScript keeps the added backslash from being escaped again: "a<b" becomes
// "a\x3Cb".
std::string EscapeScriptString(std::string_view Text)
{
  std::string Out;
  for (const char C : EscapeJavaScript(Text))
  {
    if (C == '<')
      Out += "\\x3C";
    else
      Out += C;
  }
  return Out;
}

std::string WelcomeText(bool Router)
{
  const char* const AddSentence =
      Router ? "Inside the tree you can also create new objects (for example VPN Tunnels) using the "
               "<b>Add</b> button."
             : "Inside the tree you can also create new objects using the <b>Add</b> button.";
  // Without Router the text starts by closing an h1, so the caller must already have opened it and
  // written the start of the sentence. With Router it starts at the paragraph.
  return std::string(Router ? "" : " web administration interface.</h1>") +
         "<p>Click an item inside the object tree on the left to view and/or edit any configuration object. "
         "For "
         "every object, a description will be provided. Inside the tree you may also select multiple objects "
         "of "
         "the same kind to edit them at the same time. To select multiple items under Windows you have to "
         "keep "
         "the <b>Ctrl</b> key of your keyboard pressed while clicking with the mouse. " +
         AddSentence +
         "</p><p>Most objects provide Status information, and many also have configurable parts that you may "
         "change using the editor. For every editor fields, you can get context sensitive help by pressing "
         "the "
         "<b>?</b> icon on the right. Some objects also provide interactive tools which open in a new "
         "sub-window.</p><p>The realtime log viewer below allows you to filter and sort the log using the "
         "tool "
         "icon on the right.</p>";
}

std::string BuildLoginPage(const std::string& Title, const std::string& SessionID,
                           const std::string& ProductName, const std::string& Serial,
                           const std::string& AlertsScript)
{
  std::string Page = "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" "
                     "content=\"text/html; charset=utf-8\" />\r\n";
  Page += "<title>" + EscapeHTML(Title) + "</title>\r\n";
  Page += "<link rel=\"stylesheet\" href=\"../theme/fonts/fonts.css\">\r\n";
  Page +=
      "<script src=\"/extjs/ext-all.js\"></script>\r\n<link rel=\"stylesheet\" href=\"/theme/theme.css\">\r\n"
      "<link rel=\"stylesheet\" href=\"/icons/icons.css\">\r\n<link rel=\"shortcut icon\" "
      "href=\"/favicon.ico\">\r\n<link rel=\"stylesheet\" href=\"app.css\">\r\n<script "
      "type=\"text/javascript\">\r\n  var CorvalinSessionId = '" +
      EscapeScriptString(SessionID) + "';\r\n  var CorvalinProductName = '" +
      EscapeScriptString(ProductName) + "';\r\n  var CorvalinSerial = '" + EscapeScriptString(Serial) +
      "';\r\n</script>\r\n";
  // Inserted unchanged, so it must be complete head markup. Its scripts can read the three
  // variables set above and run before app-main.js.
  Page += AlertsScript;
  Page += "<script type=\"text/javascript\" src=\"app-main.js\"></script>\r\n</head>\r\n<body></body>\r\n"
          "</html>\r\n";
  return Page;
}

// The reply has unquoted keys and single-quoted strings, so the client must evaluate it as
// JavaScript; a strict JSON parser rejects it.
std::string BuildInfoHeaderReply(const TInfoHeaderPicture& Picture, const std::string& LabelHTML)
{
  std::string Out = "{\"success\": true, \"data\": [{\r\nxtype: 'container',\r\nitems: [\r\n";
  // Without a picture the first container stays, with an empty items list.
  if (!Picture.Path.empty())
  {
    Out += "{\r\nxtype: 'image',\r\nmargin: '0px 20px 0px 0px',\r\nsrc: '" + EscapeJavaScript(Picture.Path) +
           "'";
    // Zero means unset: width 120 and height 0 write only ", width: 120".
    if (Picture.Width != 0)
      Out += ", width: " + std::to_string(Picture.Width);
    if (Picture.Height != 0)
      Out += ", height: " + std::to_string(Picture.Height);
    Out += "\r\n}\r\n";
  }
  Out += "]\r\n},\r\n{\r\nxtype: 'container',\r\nflex: 1,\r\nitems: [\r\n{\r\nxtype: 'label',\r\nanchor: "
         "'100%',\r\n";
  Out += "html: '" + EscapeJavaScript(LabelHTML + "&nbsp;&nbsp;") + "'\r\n";
  Out +=
      "},\r\n{\r\nxtype: 'button',\r\nid: 'logoutbutton',\r\nglyph: 'xea14',\r\ntext: 'Log out',\r\ntooltip: "
      "'Click to log out of the web interface and return to the login screen'\r\n}\r\n]\r\n}\r\n]}\r\n";
  return Out;
}

std::string BuildDescriptionReply(const std::string& VisibleName, const std::string& DescriptionHTML)
{
  // The name is escaped for HTML first and for JavaScript second, because the browser decodes the
  // string literal before it parses the markup.
  return "{\"success\": true, \"data\": [{\r\nxtype: 'label',\r\nanchor: '100%',\r\nmaxWidth: 800,\r\nhtml: "
         "'<h2>" +
         EscapeJavaScript(EscapeHTML(VisibleName)) +
         "</h2>'\r\n},\r\n{\r\nxtype: 'displayfield',\r\nvalue: '" + EscapeJavaScript(DescriptionHTML) +
         "',\r\nfieldLabel: '',\r\nhideLabel: true,\r\nmaxWidth: 800,\r\nanchor: '100%'\r\n}\r\n]}\r\n";
}

} // namespace corvalin
