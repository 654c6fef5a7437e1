; KELVO Server for Windows: the programs under Program Files, a Start-menu folder for all users and
; an uninstaller registered with Add/Remove Programs; on choice, inbound firewall rules for the
; programs that listen (on unless left out) and a shortcut in the all-users Startup folder (off
; unless chosen). Silent with /S; /NOFIREWALL leaves the firewall rules out, /STARTUP adds the
; Startup shortcut; /D=FOLDER (last, unquoted) chooses the folder.
;
; The installer changes nothing it did not make: it installs into a folder that is new or empty
; (or holds an earlier installation), and into a "KELVO Server" folder inside the chosen one when
; that holds anything else; only that folder gets the protected rights below, and the uninstaller
; removes the files and folders by name, never a folder with what is in it.
;
; Built by packaging/windows/CMakeLists.txt, which passes VERSION, VERSION4 (four numbers),
; SERVER_EXE (the server program's file name), STAGE (the folder holding the programs and
; README.txt), LAUNCHER (KELVOServerLauncher.exe), PAGES_NSH (an include that names the pages'
; files) and OUTFILE.
;
; The "KELVO Server" entry starts KELVOServerLauncher.exe, which starts the server in the user's
; own %LOCALAPPDATA%\KELVO Server: the server keeps KELVOServer.INI in its current directory, and
; this folder is not writable for users.

Unicode true
; The programs are 64-bit; a 64-bit installer sees the 64-bit Program Files and registry as they are.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "${PAGES_NSH}"

!define PRODUCT "KELVO Server"
!define PUBLISHER "KELVO"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KELVO Server"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"
; The all-users Startup folder's entry (with SetShellVarContext all).
!define STARTUP_LINK "$SMSTARTUP\${PRODUCT}.lnk"
; The name every firewall rule of ours carries; each is also bound to one program's path, so that
; removing them never touches a rule of the same name for another folder's programs.
!define FIREWALL_RULE "KELVO Server"
; The rights the install folder gets, those of the program-files folder: SYSTEM and the
; administrators change, users read and run, nobody else is named. Protected, so nothing is
; inherited from the folder above: a folder such as C:\KELVO would otherwise let any
; authenticated user replace the programs, or the uninstaller an administrator runs elevated.
; Inherited by every file and folder within; the owner is the administrators.
!define INSTALL_FOLDER_SDDL "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An update goes where the last installation went.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION4}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!define MUI_COMPONENTSPAGE_TEXT_TOP "The firewall rules let panel programs and browsers on your private and domain networks (home, cockpit, work) connect over TCP to the ports the server programs listen on: KELVO Server and KELVOServer-headless.exe (the panel ports, and the live port with its instrument pages). Public networks stay closed, and no other program is let in."
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_DIRECTORYPAGE_TEXT_TOP "Choose a new or empty folder. A folder that already holds files gets a folder $\"${PRODUCT}$\" inside it, so that nothing of yours there is changed."
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; No "run now" box on the last page: it would start the server elevated, as the administrator
; and in the administrator's folder.
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Sets $R0 to what the folder $R1 holds: "new" (it does not exist), "empty", "ours" (an earlier
; installation, which an update replaces) or "used" (anything else: not ours to change).
Function ClassifyFolder
  Push $R2
  Push $R3
  ClearErrors
  FindFirst $R2 $R3 "$R1\*.*"
  ${If} ${Errors}
    StrCpy $R0 "new"
  ${Else}
    StrCpy $R0 "empty"
    ${DoWhile} $R3 != ""
      ${If} $R3 != "."
      ${AndIf} $R3 != ".."
        StrCpy $R0 "used"
        ${Break}
      ${EndIf}
      FindNext $R2 $R3
    ${Loop}
    FindClose $R2
    ${If} $R0 == "used"
    ${AndIf} ${FileExists} "$R1\KELVOServerLauncher.exe"
    ${AndIf} ${FileExists} "$R1\Uninstall.exe"
      StrCpy $R0 "ours"
    ${EndIf}
  ${EndIf}
  Pop $R3
  Pop $R2
FunctionEnd

; Makes $INSTDIR a folder to install into: the chosen one when it is new, empty or ours, else a
; "KELVO Server" folder inside it. $R0 is "used" when even that one holds files of someone else.
Function ChooseInstallFolder
  Push $R1
  StrCpy $R1 "$INSTDIR"
  Call ClassifyFolder
  ${If} $R0 == "used"
    ; C:\ keeps its backslash; every other folder comes without one.
    StrCpy $R1 "$INSTDIR" 1 -1
    ${If} $R1 == "\"
      StrCpy $INSTDIR "$INSTDIR${PRODUCT}"
    ${Else}
      StrCpy $INSTDIR "$INSTDIR\${PRODUCT}"
    ${EndIf}
    StrCpy $R1 "$INSTDIR"
    Call ClassifyFolder
  ${EndIf}
  Pop $R1
FunctionEnd

Function DirectoryLeave
  Push $R0
  Call ChooseInstallFolder
  ${If} $R0 == "used"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$INSTDIR already holds files.$\r$\nChoose a new or empty folder."
    Pop $R0
    Abort
  ${EndIf}
  Pop $R0
FunctionEnd

; The rules for one program: added inbound, TCP, private and domain networks only, bound to the
; program's path; removed by name and path, so a rule of the same name elsewhere stays. netsh
; by its full path: an installer run elevated from a downloads folder must not start a netsh.exe
; that lies beside it. A failure is reported and the installation goes on: the server works
; without the rules on this computer, and the README says how to add them.
!macro AddFirewallRule program
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\${program}" protocol=tcp profile=private,domain enable=yes'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The firewall rule for ${program} could not be added ($0)."
  ${EndIf}
!macroend
!macro RemoveFirewallRule program
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}" dir=in program="$INSTDIR\${program}"'
  Pop $0
!macroend
; The programs that listen: the server (with or without a window) and the browser gateway.
!macro FirewallRules action
  !insertmacro ${action}FirewallRule "${SERVER_EXE}"
  !if "${SERVER_EXE}" != "KELVOServer-headless.exe"
    !insertmacro ${action}FirewallRule "KELVOServer-headless.exe"
  !endif
!macroend

; Gives $INSTDIR the rights above, to the folder and what is already in it (nothing, or an earlier
; installation: ChooseInstallFolder saw to that). Ends the installation
; when that fails: programs in a folder that others may change are not to be installed.
Function SecureInstallFolder
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${INSTALL_FOLDER_SDDL}", i 1, *p .r1, p 0) i .r0'
  ${If} $0 == 0
    StrCpy $0 "no security descriptor"
  ${Else}
    System::Call 'advapi32::GetSecurityDescriptorOwner(p r1, *p .r2, *i .r3) i .r0'
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r3, *p .r4, *i .r5) i .r0'
    ; SE_FILE_OBJECT; OWNER, DACL and PROTECTED_DACL_SECURITY_INFORMATION.
    System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000005, p r2, p 0, p r4, p 0) i .r0'
    System::Call 'kernel32::LocalFree(p r1)'
  ${EndIf}
  ${If} $0 != 0
    DetailPrint "Setting the rights of $INSTDIR failed: $0"
    MessageBox MB_OK|MB_ICONSTOP "The rights of $INSTDIR could not be set (error $0).$\r$\nNothing was installed there." /SD IDOK
    Abort "The rights of $INSTDIR could not be set (error $0)."
  ${EndIf}
FunctionEnd

Section "KELVO Server" SecMain
  SectionIn RO
  SetShellVarContext all
  ; Again here: a silent installation's /D= never passes the directory page.
  Call ChooseInstallFolder
  ${If} $R0 == "used"
    DetailPrint "$INSTDIR already holds files."
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR already holds files.$\r$\nChoose a new or empty folder." /SD IDOK
    Abort "$INSTDIR already holds files: nothing was installed."
  ${EndIf}
  SetOutPath "$INSTDIR"
  ; Before any file is put there.
  Call SecureInstallFolder
  File "${STAGE}/${SERVER_EXE}"
  !if "${SERVER_EXE}" != "KELVOServer-headless.exe"
    File "${STAGE}/KELVOServer-headless.exe"
  !endif
  File "${STAGE}/kelvo-sim.exe"
  File "${STAGE}/README.txt"
  ; The instrument pages the server's live port serves, beside it where it looks.
  SetOutPath "$INSTDIR\pages"
  !insertmacro KelvoInstallPages
  SetOutPath "$INSTDIR"
  File "${LAUNCHER}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; One shortcut for every user: the launcher finds the folder of whoever starts it.
  CreateDirectory "${MENU_FOLDER}"
  CreateShortCut "${MENU_FOLDER}\KELVO Server.lnk" "$INSTDIR\KELVOServerLauncher.exe" "" \
    "$INSTDIR\${SERVER_EXE}" 0 SW_SHOWNORMAL "" "Feeds instrument-panel programs with simulator values"
  CreateShortCut "${MENU_FOLDER}\KELVO Simulator Stand-in.lnk" "$INSTDIR\kelvo-sim.exe" "--flight" \
    "$INSTDIR\kelvo-sim.exe" 0 SW_SHOWNORMAL "" "A simulator stand-in with a simple flight, for trying KELVO Server"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${SERVER_EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; What an earlier installation chose goes; the sections below add what this one chooses (an
  ; update without them leaves none behind, one with them makes no second rule).
  !insertmacro FirewallRules Remove
  Delete "${STARTUP_LINK}"

  ; The installing user's folder at once (the launcher makes it for everyone else on first start).
  SetShellVarContext current
  CreateDirectory "$LOCALAPPDATA\${PRODUCT}"
  SetShellVarContext all
SectionEnd

Section "Firewall rules for panels on private networks" SecFirewall
  !insertmacro FirewallRules Add
SectionEnd

Section /o "Start KELVO Server when I sign in" SecStartup
  SetShellVarContext all
  ; The launcher, as in the Start menu: every user who signs in gets the server in their own folder.
  CreateShortCut "${STARTUP_LINK}" "$INSTDIR\KELVOServerLauncher.exe" "" \
    "$INSTDIR\${SERVER_EXE}" 0 SW_SHOWNORMAL "" "Starts KELVO Server at sign-in"
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "The server, the server without a window, the simulator stand-in, the instrument pages and the Start-menu entries."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecFirewall} "Inbound TCP to KELVO Server and KELVOServer-headless.exe from private and domain networks, so that panels on other computers reach them. Not public networks, no other program. Removed on uninstall."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecStartup} "A shortcut in the Startup folder: the server starts when you (or any user) sign in. Removed on uninstall."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; The silent installation's choices (after the sections, whose numbers it needs).
Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NOFIREWALL" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecFirewall}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/STARTUP" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecStartup}
  ${EndIf}
FunctionEnd

; Removes what the installer put down. The users' folders with their settings files stay: they are
; the users' own, and a new installation takes them up again.
Section "Uninstall"
  SetShellVarContext all
  Delete "${MENU_FOLDER}\KELVO Server.lnk"
  Delete "${MENU_FOLDER}\KELVO Simulator Stand-in.lnk"
  RMDir "${MENU_FOLDER}"
  Delete "${STARTUP_LINK}"
  ; Before the programs go: the rules are found by their paths.
  !insertmacro FirewallRules Remove

  Delete "$INSTDIR\${SERVER_EXE}"
  Delete "$INSTDIR\KELVOServer-headless.exe"
  Delete "$INSTDIR\kelvo-sim.exe"
  ; File by file: anything else a user put in this folder stays, and the folder with it.
  !insertmacro KelvoRemovePages
  RMDir "$INSTDIR\pages"
  Delete "$INSTDIR\KELVOServerLauncher.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only when empty: files a user put there are not ours to remove.
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
