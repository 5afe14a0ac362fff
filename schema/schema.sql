-- The two tables robot-syncd writes. The service never creates or alters
-- tables: deployments (and the tests) run this file once.

CREATE TABLE IF NOT EXISTS `work_map` (
  `id` int NOT NULL AUTO_INCREMENT,
  `created_on` bigint DEFAULT NULL,
  `modified_on` bigint DEFAULT NULL,
  `deleted_on` bigint DEFAULT NULL,
  `deleted` bigint NOT NULL DEFAULT 0,
  `uuid` varchar(36) DEFAULT NULL,
  `robot_id` varchar(255) NOT NULL,
  `name` varchar(255) DEFAULT NULL,
  `building` varchar(255) DEFAULT NULL,
  `floor` varchar(255) DEFAULT NULL,
  `user_id` varchar(255) DEFAULT NULL,
  `zones` json DEFAULT ('[]'),
  `original_addr` varchar(255) NOT NULL,
  `pbstream_addr` varchar(255) NOT NULL,
  `inuse_addr` varchar(255) NOT NULL,
  `thumbnail` varchar(255) DEFAULT NULL,
  `import_pkg` varchar(255) DEFAULT NULL,
  `resolution` double NOT NULL,
  `origin` varchar(255) NOT NULL,
  `occupied_thresh` double NOT NULL,
  `free_thresh` double NOT NULL,
  `rotation` double DEFAULT NULL,
  `edit_layouts` json DEFAULT ('[]'),
  `segmentation` json DEFAULT ('{}'),
  `pre_map_id` varchar(255) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_uuid` (`uuid`),
  KEY `idx_modified` (`modified_on`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `cron_task` (
  `id` int NOT NULL AUTO_INCREMENT,
  `created_on` bigint DEFAULT NULL,
  `modified_on` bigint DEFAULT NULL,
  `deleted_on` bigint DEFAULT NULL,
  `deleted` bigint NOT NULL DEFAULT 0,
  `uuid` varchar(36) DEFAULT NULL,
  `task_type` bigint DEFAULT NULL,
  `name` longtext,
  `user_id` int DEFAULT NULL,
  `robot_id` longtext,
  `desc` json,
  `cron_time` bigint DEFAULT NULL,
  `cron_interval` bigint NOT NULL DEFAULT 0,
  `is_active` bigint DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_uuid` (`uuid`),
  KEY `idx_modified` (`modified_on`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
