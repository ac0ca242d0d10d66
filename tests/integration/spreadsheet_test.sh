#!/usr/bin/env bash
# Spreadsheets of a configuration list on the running daemon: root downloads the DNS
# records as XLSX with curl, openpyxl opens the file, checks its header and rows, changes
# one address and adds a record; the edited file uploaded back (curl -F) is imported and
# the CLI shows the change. The ODS export comes back in the same way. Hostile uploads
# (a zip bomb, XML with entities, a formula, an address that is none, an XLS file) are
# refused with their reasons, and the stored file stays the same byte for byte. Where
# LibreOffice is installed, it converts the XLSX and the ODS to CSV with the same rows.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
python3 -c 'import openpyxl' 2>/dev/null || it_fail "python3-openpyxl is missing (scripts/setup installs it)"
CLIENT=$IT_SOURCE_DIR/tests/integration/ajaxclient.py
CLI=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns sheet)
ADDR=
SESSION=
PASSWORD=sheet-$RANDOM$RANDOM
RECORDS=ROUTERSERVICES.DNS.DNSRECORDS
FILES=/run/sandbox/files
CLIENTS=0

seed_configuration() {
  rm -rf "$(it_state sheet)"
  mkdir -p "$(it_state sheet)/etc"
  cat >"$(it_state sheet)/etc/config-ng.xml" <<XML
<CONFIGURATION>
$(it_logging_readers sheets)
  <ROUTERSERVICES><DNS><DNSRECORDS>
    <OBJECT__0><HOSTNAME>printer</HOSTNAME><IPADDRESS>10.9.0.1</IPADDRESS></OBJECT__0>
    <OBJECT__1><HOSTNAME>nas</HOSTNAME><IPADDRESS>10.9.0.2</IPADDRESS></OBJECT__1>
  </DNSRECORDS></DNS></ROUTERSERVICES>
$(it_admin_rights "$PASSWORD")
</CONFIGURATION>
XML
}

# Runs a program in the namespace in a sandbox "client" whose folder FILES is the
# host's $(it_state clientN)/files; output in OUT, a failure ends the test.
run() {
  CLIENTS=$((CLIENTS + 1))
  mkdir -p "$(it_state "client$CLIENTS")/files"
  cp -a "$(it_state sheetfiles)/." "$(it_state "client$CLIENTS")/files/"
  it_run "client$CLIENTS" --netns "$NS" -- "$@"
  OUT=$(cat "$(it_out "client$CLIENTS")")
  assert_eq 0 "$REPLY" "$1's status: $OUT $(cat "$(it_err "client$CLIENTS")")"
  # What the client wrote is kept for the next one.
  cp -a "$(it_state "client$CLIENTS")/files/." "$(it_state sheetfiles)/"
}

tool_url() {
  REPLY="https://$ADDR/exec?module=ajaxconfigtools&tool=$1&sessionid=$SESSION&sourceobject=$RECORDS"
}

upload() {
  tool_url collectionimport
  run curl -sk -F "file=@$FILES/$1" "$REPLY"
}

cli_value() {
  run python3 "$CLI" "USER root" "PASSWORD $PASSWORD" "SHOW $1" "EXIT"
  REPLY=$(awk '/Showing value/ { getline; print; exit }' <<<"$OUT")
}

stored_digest() {
  REPLY=$(sha256sum "$(it_state sheet)/etc/config-ng.bin" | cut -d' ' -f1)
}

# Hostile files, made on the host into the clients' folder.
make_hostile_files() {
  python3 - "$(it_state sheetfiles)" <<'PY'
import io, sys, zipfile, openpyxl
folder = sys.argv[1]
ns = ' xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
def xlsx(name, sheet, prologue='<?xml version="1.0"?>'):
    with zipfile.ZipFile(f"{folder}/{name}", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/worksheets/sheet1.xml", prologue + "<worksheet" + ns + "><sheetData>" + sheet + "</sheetData></worksheet>")
xlsx("bomb.xlsx", "<row>" + "<c/>" * (8 << 20) + "</row>")
xlsx("entity.xlsx", '<row><c t="inlineStr"><is><t>&b;</t></is></c></row>',
     '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>')
book = openpyxl.load_workbook(f"{folder}/records.xlsx")
sheet = book.active
sheet["C2"] = "=HYPERLINK(\"http://example.invalid\")"
book.save(f"{folder}/formula.xlsx")
sheet["C2"] = "not an address"
book.save(f"{folder}/notanaddress.xlsx")
open(f"{folder}/old.xls", "wb").write(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504))
PY
}

case_export_edit_import_and_hostile_uploads() {
  seed_configuration
  rm -rf "$(it_state sheetfiles)"
  mkdir -p "$(it_state sheetfiles)"
  it_start_web_daemon sheet "$NS"
  ADDR=$REPLY
  it_wait_output sheet 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  run python3 "$CLIENT" "$ADDR" root "$PASSWORD" session
  SESSION=${OUT%%$'\n'*}

  tool_url collectionexport
  run curl -sk -D "$FILES/head" -o "$FILES/records.xlsx" "$REPLY&download=1&exporter=xlsx"
  assert_match 'filename="DNS Record Management\.xlsx"' "$(cat "$(it_state sheetfiles)/head")" "the file's name"
  # The sandbox hands no standard input on: the script goes in as a file.
  cat >"$(it_state sheetfiles)/edit.py" <<'PY'
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
rows = [[c.value for c in row] for row in book.active.iter_rows()]
assert rows[0] == ["ObjectName", "Hostname", "IPAddress"], rows
assert sorted(r[1:] for r in rows[1:]) == [["nas", "10.9.0.2"], ["printer", "10.9.0.1"]], rows
sheet = book.active
for row in sheet.iter_rows(min_row=2):
    if row[1].value == "nas":
        row[2].value = "10.9.0.22"
sheet.append(["scanner", "scanner", "10.9.0.3"])
book.save(sys.argv[2])
print("edited")
PY
  run python3 "$FILES/edit.py" "$FILES/records.xlsx" "$FILES/edited.xlsx"
  assert_eq "edited" "$OUT" "openpyxl's edit"
  upload edited.xlsx
  assert_match 'The collection successfully has been restored' "$OUT" "the edited sheet's import"
  cli_value "$RECORDS.nas.IPADDRESS"
  assert_eq "10.9.0.22" "$REPLY" "the changed address"
  cli_value "$RECORDS.scanner.IPADDRESS"
  assert_eq "10.9.0.3" "$REPLY" "the added record"

  # The ODS export comes back as it went; both exports now hold the edit.
  tool_url collectionexport
  run curl -sk -o "$FILES/records.ods" "$REPLY&download=1&exporter=ods"
  tool_url collectionexport
  run curl -sk -o "$FILES/records.xlsx" "$REPLY&download=1&exporter=xlsx"
  upload records.ods
  assert_match 'The collection successfully has been restored' "$OUT" "the ODS import"

  if command -v soffice >/dev/null; then
    local kind
    for kind in xlsx ods; do
      (cd "$(it_state sheetfiles)" && mkdir -p "csv-$kind" &&
        soffice "-env:UserInstallation=file://$IT_TMP/soffice-profile" --headless --convert-to csv \
          --outdir "csv-$kind" "records.$kind" >/dev/null 2>&1) ||
        it_fail "LibreOffice could not convert the $kind file"
      assert_match 'nas,10\.9\.0\.22' "$(cat "$(it_state sheetfiles)/csv-$kind/records.csv")" "LibreOffice's $kind rows"
    done
  else
    echo "LibreOffice is not installed: its conversion is skipped"
  fi

  make_hostile_files
  stored_digest
  local before=$REPLY file expected
  for file in bomb.xlsx:'packed more than 100 to 1' entity.xlsx:'document type declaration' \
    formula.xlsx:'Formulas are not accepted' notanaddress.xlsx:'the value of IPAddress was refused' \
    old.xls:'XLS files \(Excel 97-2003\) cannot be read'; do
    expected=${file#*:}
    file=${file%%:*}
    upload "$file"
    assert_match "$expected" "$OUT" "the upload of $file"
    assert_match 'Nothing was changed' "$OUT" "the upload of $file"
  done
  stored_digest
  assert_eq "$before" "$REPLY" "the stored file after the refused uploads"
  cli_value "$RECORDS.nas.IPADDRESS"
  assert_eq "10.9.0.22" "$REPLY" "the address after the refused uploads"
  local left
  left=$(find "$(it_state sheet)/tmp" -name 'Helmboard_Uploaded_File_*' -o -name 'sheet-*' 2>/dev/null)
  [[ -z $left ]] || it_fail "files left behind: $left"
  it_stop sheet
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_export_edit_import_and_hostile_uploads
