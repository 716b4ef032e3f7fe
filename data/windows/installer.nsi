; The Windows installer, made on Linux by Debian's makensis (the mirelune_installer target of
; the Windows build). The build hands in:
;   VERSION  the program's version        PROGRAM  the built mirelune.exe
;   UI       the ui folder                LICENSE  the licence text
;   OUTFILE  the installer to write
; Silent: setup.exe /S [/D=folder]; the uninstaller takes /S as well.
; A 64-bit installer for a 64-bit program: it also runs where Windows (or wine) has no 32-bit
; layer.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!include "MUI2.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirelune"
!define APP_KEY "Software\Mirelune"

Name "Mirelune"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Mirelune"
InstallDirRegKey HKLM "${APP_KEY}" "InstallDir"
BrandingText "Mirelune ${VERSION}"

!define MUI_ICON "${UI}/favicon.ico"
!define MUI_UNICON "${UI}/favicon.ico"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\mirelune.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Mirelune nu starten"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Dutch"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_DUTCH} "ProductName" "Mirelune"
VIAddVersionKey /LANG=${LANG_DUTCH} "FileDescription" "Mirelune installeren"
VIAddVersionKey /LANG=${LANG_DUTCH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_DUTCH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_DUTCH} "LegalCopyright" "De ontwikkelaars van Mirelune"

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Mirelune"
  ; The Start-menu entry is for every user, like the program folder.
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=mirelune.exe" "${PROGRAM}"
  ; The page's sources for development stay out, as in the Linux package.
  SetOutPath "$INSTDIR\ui"
  File /r /x src "${UI}/*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Mirelune.lnk" "$INSTDIR\mirelune.exe" "" "$INSTDIR\mirelune.exe" 0 \
    SW_SHOWNORMAL "" "Foto's ordenen, benoemen en in mappen zetten"

  WriteRegStr HKLM "${APP_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Mirelune"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Mirelune"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\mirelune.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only what the installer put there, and the processed-names register the program keeps beside
; itself (with a temporary copy a cut-off write may have left): the folder goes with them unless
; the user put files of their own in it. Settings and the undo journal in the user's own
; application-data folder stay, as does the sign-in in the Credential Manager.
Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Mirelune.lnk"
  Delete "$INSTDIR\mirelune.exe"
  Delete "$INSTDIR\processed.json"
  Delete "$INSTDIR\.processed.json*"
  RMDir /r "$INSTDIR\ui"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${APP_KEY}"
SectionEnd
