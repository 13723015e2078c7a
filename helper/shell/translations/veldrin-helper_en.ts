<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="de">
<context>
    <name>veldrin::helper::AskDialog</name>
    <message>
        <location filename="../AskDialog.cpp"/>
        <source>Anmeldung bei %1</source>
        <translation>Sign in to %1</translation>
    </message>
    <message>
        <location filename="../AskDialog.cpp"/>
        <source>Der Schlüssel %1 ist mit einer Passphrase geschützt.</source>
        <translation>The key %1 is protected by a passphrase.</translation>
    </message>
    <message>
        <location filename="../AskDialog.cpp"/>
        <source>Der Server %1 fragt:</source>
        <translation>The server %1 asks:</translation>
    </message>
    <message>
        <location filename="../AskDialog.cpp"/>
        <source>Der Server %1 verlangt ein Passwort.</source>
        <translation>The server %1 asks for a password.</translation>
    </message>
    <message>
        <location filename="../AskDialog.cpp"/>
        <source>Im Schlüsselbund speichern</source>
        <translation>Remember in the keyring</translation>
    </message>
    <message>
        <location filename="../AskDialog.cpp"/>
        <source>Anmelden</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <location filename="../AskDialog.cpp"/>
        <source>Abbrechen</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>HelperStatus</name>
    <message>
        <location filename="../HelperStatus.cpp" line="25"/>
        <source>fuse3 ist nicht installiert.</source>
        <translation>fuse3 not installed</translation>
    </message>
    <message>
        <location filename="../HelperStatus.cpp" line="27"/>
        <source>/dev/fuse ist nicht zugänglich.</source>
        <translation>/dev/fuse not accessible</translation>
    </message>
    <message>
        <location filename="../HelperStatus.cpp" line="94"/>
        <source>veldrin-sftp ist nicht neben dem Helper installiert (%1).</source>
        <translation>veldrin-sftp is not installed beside the helper (%1).</translation>
    </message>
</context>
<context>
    <name>StatusRow</name>
    <message>
        <location filename="../StatusWindow.cpp" line="108"/>
        <source>In Ordnung</source>
        <translation>In order</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="109"/>
        <source>Nicht in Ordnung</source>
        <translation>Not in order</translation>
    </message>
</context>
<context>
    <name>StatusWindow</name>
    <message>
        <location filename="../StatusWindow.cpp" line="134"/>
        <source>Veldrin Helper</source>
        <translation>Veldrin Helper</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="138"/>
        <source>Hängt für Veldrin SFTP-Server als Ordner ein und arbeitet für den Befehl veldrin im Hintergrund.</source>
        <translation>Mounts SFTP servers as folders for Veldrin and works in the background for the veldrin command.</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="156"/>
        <source>Hintergrunddienst</source>
        <translation>Background service</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="158"/>
        <source>SFTP-Laufwerke</source>
        <translation>SFTP drives</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="171"/>
        <source>Der Helper läuft unsichtbar im Hintergrund und wird nur aktiv, wenn Veldrin ihn braucht. Dieses Fenster kann geschlossen werden.</source>
        <translation>The helper runs invisibly in the background and only becomes active when Veldrin needs it. This window can be closed.</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="201"/>
        <source>Angemeldet. Veldrin erreicht den Helper.</source>
        <translation>Registered. Veldrin can reach the helper.</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="208"/>
        <source>Wartet auf die Freigabe durch den Sitzungsbus.</source>
        <translation>Waiting for the session bus to allow it.</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="211"/>
        <source>Erneut prüfen</source>
        <translation>Check Again</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="215"/>
        <source>Nicht angemeldet.</source>
        <translation>Not registered.</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="216"/>
        <location filename="../StatusWindow.cpp" line="232"/>
        <source>Einschalten</source>
        <translation>Turn On</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="222"/>
        <source>Veldrin kann SFTP-Server als Ordner einhängen und aushängen.</source>
        <translation>Veldrin can mount and unmount SFTP servers as folders.</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="229"/>
        <source>Das FUSE-Dateisystem veldrin-sftp einmal einschalten.</source>
        <translation>Turn on the FUSE file system veldrin-sftp once.</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="180"/>
        <source>Eingehängte Volumes</source>
        <translation>Mounted volumes</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="184"/>
        <source>Kein Volume von Veldrin ist eingehängt.</source>
        <translation>No Veldrin volume is mounted.</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="270"/>
        <source>Zustand unbekannt</source>
        <translation>State unknown</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="272"/>
        <source>Verbunden</source>
        <translation>Connected</translation>
    </message>
    <message>
        <location filename="../StatusWindow.cpp" line="274"/>
        <source>Server nicht erreichbar seit %1</source>
        <translation>Server unreachable since %1</translation>
    </message>
</context>
</TS>
