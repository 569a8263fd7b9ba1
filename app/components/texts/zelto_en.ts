<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The texts that carry a count, in English's two forms: for one, and for any other count. -->
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>QObject</name>
    <message numerus="yes">
        <source>%1 percent, %2 of %n connections active</source>
        <translation>
            <numerusform>%1 percent, %2 of %n connection active</numerusform>
            <numerusform>%1 percent, %2 of %n connections active</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n downloads are in progress. They will resume next time you open Zelto.</source>
        <translation>
            <numerusform>%n download is in progress. It will resume next time you open Zelto.</numerusform>
            <numerusform>%n downloads are in progress. They will resume next time you open Zelto.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n peers</source>
        <translation>
            <numerusform>%n peer</numerusform>
            <numerusform>%n peers</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n seeds</source>
        <translation>
            <numerusform>%n seed</numerusform>
            <numerusform>%n seeds</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>zelto::DownloadInspector</name>
    <message numerus="yes">
        <source>%n connections</source>
        <translation>
            <numerusform>%n connection</numerusform>
            <numerusform>%n connections</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>zelto::MainView</name>
    <message numerus="yes">
        <source>%n downloads will be removed. Their downloaded files and partial data will be permanently deleted.</source>
        <translation>
            <numerusform>%n download will be removed. Its downloaded files and partial data will be permanently deleted.</numerusform>
            <numerusform>%n downloads will be removed. Their downloaded files and partial data will be permanently deleted.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n downloads will be removed from the list. Downloaded files will be kept.</source>
        <translation>
            <numerusform>%n download will be removed from the list. Downloaded files will be kept.</numerusform>
            <numerusform>%n downloads will be removed from the list. Downloaded files will be kept.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>zelto::StatusBarView</name>
    <message numerus="yes">
        <source>%n downloads</source>
        <translation>
            <numerusform>%n download</numerusform>
            <numerusform>%n downloads</numerusform>
        </translation>
    </message>
</context>
</TS>
