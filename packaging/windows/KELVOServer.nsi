; KELVO Server for Windows: the programs under Program Files, a Start-menu folder for all users and
; an uninstaller registered with Add/Remove Programs. Silent with /S; /D=FOLDER (last, unquoted)
; chooses the folder.
;
; Built by packaging/windows/CMakeLists.txt, which passes VERSION, VERSION4 (four numbers),
; SERVER_EXE (the server program's file name), STAGE (the folder holding the programs and
; README.txt), LAUNCHER (KELVOServerLauncher.exe) and OUTFILE.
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

!define PRODUCT "KELVO Server"
!define PUBLISHER "KELVO"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KELVO Server"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"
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
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; No "run now" box on the last page: it would start the server elevated, as the administrator
; and in the administrator's folder.
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Gives $INSTDIR the rights above, to the folder and what is already in it. Ends the installation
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
  File /r "${STAGE}/pages/*.*"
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

  ; The installing user's folder at once (the launcher makes it for everyone else on first start).
  SetShellVarContext current
  CreateDirectory "$LOCALAPPDATA\${PRODUCT}"
  SetShellVarContext all
SectionEnd

; Removes what the installer put down. The users' folders with their settings files stay: they are
; the users' own, and a new installation takes them up again.
Section "Uninstall"
  SetShellVarContext all
  Delete "${MENU_FOLDER}\KELVO Server.lnk"
  Delete "${MENU_FOLDER}\KELVO Simulator Stand-in.lnk"
  RMDir "${MENU_FOLDER}"

  Delete "$INSTDIR\${SERVER_EXE}"
  Delete "$INSTDIR\KELVOServer-headless.exe"
  Delete "$INSTDIR\kelvo-sim.exe"
  RMDir /r "$INSTDIR\pages"
  Delete "$INSTDIR\KELVOServerLauncher.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only when empty: files a user put there are not ours to remove.
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
