<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>KZ_MainWindow</name>
    <message>
        <source>Language(&amp;L)</source>
        <translation>语言(&amp;L)</translation>
    </message>
    <message>
        <source>Help(&amp;H)</source>
        <translation>帮助(&amp;H)</translation>
    </message>
    <message>
        <source>About(&amp;A)</source>
        <translation>关于(&amp;A)</translation>
    </message>
    <message>
        <source>Document(&amp;H)</source>
        <translation>文档(&amp;H)</translation>
    </message>
    <message>
        <source>ERROR</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>WARNING</source>
        <translation>警告</translation>
    </message>
    <message>
        <source>No help document, please contact MORVA if you need help.</source>
        <translation>没有帮助文档，如需帮助请联系MORVA。</translation>
    </message>
</context>
<context>
    <name>kz_file_edit</name>
    <message>
        <source>File:</source>
        <translation>文件：</translation>
    </message>
    <message>
        <source>CheckSum:</source>
        <translation>校验码：</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>打开</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>保存</translation>
    </message>
    <message>
        <source>Error: Select File (%1).</source>
        <translation>错误：请选择（%1）文件。</translation>
    </message>
    <message>
        <source>Error: Not a regular file (%1).</source>
        <translation>错误：（%1）不是普通文件。</translation>
    </message>
    <message>
        <source>Error: Failed to save file, retry please.</source>
        <translation>错误：保存文件失败，请重试。</translation>
    </message>
    <message>
        <source>File saved:%1%2</source>
        <translation>文件保存成功，文件保存在：%1%2</translation>
    </message>
</context>
<context>
    <name>KZ_ABOUT</name>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>KZ_File</name>
    <message>
        <source>ERROR: Not a regular file(%1)</source>
        <translation>错误：(%1)不是普通文件</translation>
    </message>
    <message>
        <source>ERROR: Failed to read data from file(%1), file size=%2, length of data=%3</source>
        <translation>错误：从文件(%1)读取数据失败，文件大小=%2，数据长度=%3</translation>
    </message>
    <message>
        <source>ERROR: Failed to write data to file(%1), bytes of written=%2, length of data=%3</source>
        <translation>错误：写数据到文件(%1)失败，已写入字节数=%2，数据长度=%3</translation>
    </message>
</context>
<context>
    <name>KZ_PACKAGE_ZIP</name>
    <message>
        <source>ERROR: File name(%1) length(%2) &gt; (%3)!</source>
        <translation>错误：文件名(%1)长度(%2) &gt; (%3)！</translation>
    </message>
</context>
<context>
    <name>kz_serial_port</name>
    <message>
        <source>ERROR: Device is not opened</source>
        <translation>错误：设备未打开</translation>
    </message>
    <message>
        <source>ERROR: device is not opened</source>
        <translation>错误：设备未打开</translation>
    </message>
    <message>
        <source>ERROR: Failed to burn chip key, error code=%1</source>
        <translation>错误：烧写芯片KEY失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to burn chip key, wrong device ack data[%1 - %2]</source>
        <translation>错误：烧写芯片KEY失败，设备应答数据错误[%1-%2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to erase block, error code=%1</source>
        <translation>错误：擦除BLOCK失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to erase block, wrong device ack data[%1 - %2]</source>
        <translation>错误：擦除BLOCK失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to erase data, error code=%1</source>
        <translation>错误：擦除数据失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to erase page, error code=%1</source>
        <translation>错误：擦除PAGE失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to erase page, wrong device ack data[%1 - %2]</source>
        <translation>错误：擦除PAGE失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to erase sector, error code=%1</source>
        <translation>错误：擦除SECTOR失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to erase sector, wrong device ack data[%1 - %2]</source>
        <translation>错误：擦除SECTOR失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to get CRC, error code=%1</source>
        <translation>错误：获取校验码失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to query CRC list, error code=%1</source>
        <translation>错误：获取数据校验码列表失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to query CRC list, wrong device ack data[%1 - %2]</source>
        <translation>错误：获取数据校验码列表失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to query CRC, error code=%1 </source>
        <translation>错误：获取数据校验码失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to query CRC, wrong device ack data[%1 - %2]</source>
        <translation>错误：获取数据校验码失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to query device information, error code=%1 </source>
        <translation>错误：查询设备信息失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to query device information, wrong device ack data[%1 - %2]</source>
        <translation>错误：查询设备信息失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to read data form device, wrong device ack data [%1 - %2]</source>
        <translation>错误：读取设备数据失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to read data from device, error code=%1</source>
        <translation>错误：读取设备数据失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to reset device, error code=%1</source>
        <translation>错误：复位设备失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to reset device, wrong device ack data[%1 - %2]</source>
        <translation>错误：复位设备失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to start device</source>
        <translation>错误：启动设备失败</translation>
    </message>
    <message>
        <source>ERROR: Failed to write data</source>
        <translation>错误：写数据失败</translation>
    </message>
    <message>
        <source>ERROR: Failed to write data to device, error code=%1</source>
        <translation>错误：写数据到设备失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to write data to device, wrong device ack data[%1 - %2]</source>
        <translation>错误：写数据到设备失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to write date to device, error code=%1</source>
        <translation>错误：写数据到设备失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Invalid data</source>
        <translation>错误：无效的数据</translation>
    </message>
    <message>
        <source>ERROR: No storage device in chip</source>
        <translation>错误：芯片没有存储设备</translation>
    </message>
    <message>
        <source>ERROR: Storage device id is 0</source>
        <translation>错误：设备ID=0</translation>
    </message>
    <message>
        <source>ERROR: The length of data is 0</source>
        <translation>错误：数据长度是0</translation>
    </message>
    <message>
        <source>ERROR: Write data timeout</source>
        <translation>错误：写数据超时</translation>
    </message>
    <message>
        <source>ERROR: Wrong CRC after writing, 0x%1 != 0x%2 </source>
        <translation>错误：写数据后校验失败，0x%1 != 0x%2</translation>
    </message>
    <message>
        <source>ERROR: Wrong storage device id=%1</source>
        <translation>错误：无效的设备ID=%1</translation>
    </message>
    <message>
        <source>ERROR: failed to read chip key, error code=%1 </source>
        <translation>错误：读取芯片KEY失败，错误号=%1 {1 ?}</translation>
    </message>
    <message>
        <source>ERROR: failed to read chip key, wrong device ack data[%1 - %2]</source>
        <translation>错误：读取芯片KEY失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>Erase Sector: </source>
        <translation>擦除SECTOR：</translation>
    </message>
    <message>
        <source>Write Sector:</source>
        <translation>写SECTOR：</translation>
    </message>
    <message>
        <source>ERROR: Failed to erase device, error code=%1</source>
        <translation>错误：擦除数据失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to erase device, wrong device ack data[%1 - %2]</source>
        <translation>错误：擦除数据失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Failed to read chip key, error code=%1 </source>
        <translation>错误：读取芯片KEY失败，错误号=%1</translation>
    </message>
    <message>
        <source>ERROR: Failed to read chip key, wrong device ack data[%1 - %2]</source>
        <translation>错误：读取芯片KEY失败，设备应答数据错误[%1 - %2]</translation>
    </message>
    <message>
        <source>ERROR: Init device timeout</source>
        <translation>错误：初始化设备超时</translation>
    </message>
</context>
</TS>
