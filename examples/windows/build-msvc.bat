@echo off
rem Builds measure.exe with Microsoft C against the SDK's import library tavrin.lib and puts
rem tavrin.dll beside it. Run it in an x86 (32-bit) developer command prompt.
setlocal
cd /d "%~dp0.."
cl /nologo /W4 /WX /Iinclude /Feexamples\measure.exe /Foexamples\ examples\measure.c lib\tavrin.lib || exit /b 1
copy /y bin\tavrin.dll examples\ >nul
